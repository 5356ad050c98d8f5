// What a process's start makes of the signal dispositions and the signal mask it inherits.
//
// A program may be started by anything: a starter that ignores SIGCHLD (its children are then
// taken away unseen, and every wait for one ends in ECHILD or never), SIGHUP (nohup) or SIGPIPE,
// or that blocks signals, and exec keeps both. Each program therefore puts them back at its
// start, before any role runs: every signal it inherited ignored goes back to its default
// action, and its signal mask is emptied. What the program and its roles set afterwards (the
// link's ignored SIGPIPE, a role's stop signals) is theirs.
//
// Threads: Reset from main, before any thread is started. Waits: none.
#ifndef VESK_LINK_HOST_INHERITEDSIGNALS_H
#define VESK_LINK_HOST_INHERITEDSIGNALS_H

namespace Vesk {

class InheritedSignals {
public:
    // Every ignored signal back to its default action; no signal blocked.
    static void Reset();
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_INHERITEDSIGNALS_H
