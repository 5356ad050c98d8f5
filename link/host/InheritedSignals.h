// What a process's start makes of the signal dispositions and the signal mask it inherits.
//
// A program may be started by anything: a starter that ignores SIGCHLD (its children are then
// taken away unseen, and every wait for one ends in ECHILD or never) or SIGPIPE, or that blocks
// signals, and exec keeps both. Each program therefore puts them where it needs them at its
// start, before any role runs: SIGCHLD, SIGPIPE and every other signal it inherited ignored go
// back to their default action, and its signal mask is emptied. A SIGHUP, SIGINT or SIGQUIT its
// starter ignored stays ignored: that is what the user asked of `nohup`, and what a
// non-interactive shell does for a command it runs in the background; no stop signal handler
// is put on them either (StopSignals). What the program and its roles set afterwards (the
// link's ignored SIGPIPE, a role's stop signals) is theirs; the programs they start get none
// of it (OutsideCommand).
//
// Threads: Reset from main, before any thread is started. Waits: none.
#ifndef VESK_LINK_HOST_INHERITEDSIGNALS_H
#define VESK_LINK_HOST_INHERITEDSIGNALS_H

namespace Vesk {

class InheritedSignals {
public:
    // Every ignored signal back to its default action, save a SIGHUP, SIGINT or SIGQUIT the
    // starter ignored; no signal blocked.
    static void Reset();
    // Whether sig is one whose ignore a starter may hand on (SIGHUP, SIGINT, SIGQUIT).
    static bool StarterMayIgnore(int sig);
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_INHERITEDSIGNALS_H
