// The stop signals of a process as bytes on a pipe: a handler writes each signal's number, and
// the thread that stops the process waits for it, outside the handler, where it may log, join
// threads and free what it holds.
//
// Threads: Install from the main thread before the signals matter; Wait on the one thread that
// acts on them; Wake from any thread. The handler runs on whichever thread the kernel picks.
// Ownership: the pipe is the process's own, made once and kept until exit (close-on-exec, so
// no program the process starts holds it).
// Waits: Wait blocks until a signal or a Wake; a signal that comes while a byte is unread
// leaves its byte too, so none is lost and the handler never blocks.
#ifndef VESK_LINK_HOST_STOPSIGNALS_H
#define VESK_LINK_HOST_STOPSIGNALS_H

#include <initializer_list>

namespace Vesk {

class StopSignals {
public:
    // Catches each signal given, save a SIGHUP, SIGINT or SIGQUIT that is ignored (its
    // starter's, InheritedSignals), which stays ignored; false (errno set) when the pipe or a
    // handler cannot be set.
    static bool Install(std::initializer_list<int> stopSignals);
    // The pipe's reading end, readable while a signal's byte is unread (-1 before Install):
    // for a wait that must yield to a stop to poll; never read it.
    static int PendingFd();
    // Whether a signal's byte is unread (Wait would return at once).
    static bool Pending();
    // The next signal's number, or 0 after Wake (or when the pipe cannot be read).
    static int Wait();
    // Ends a Wait with 0.
    static void Wake();
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_STOPSIGNALS_H
