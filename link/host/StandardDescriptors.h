// The standard descriptors (0, 1 and 2) kept free of the system's own: a process started with
// one of them closed gets the next descriptor it opens there, and would hand it on to a child
// as that child's input or output.
//
// Threads: a plain function without state; any thread may call. Ownership: the descriptor
// returned belongs to the caller. Waits: none.
#ifndef VESK_LINK_HOST_STANDARDDESCRIPTORS_H
#define VESK_LINK_HOST_STANDARDDESCRIPTORS_H

namespace Vesk {

// fd when it is above the standard descriptors (or negative); else fd moved above them,
// close-on-exec, and closed where it was; -1 (fd closed, errno why) when it cannot be moved.
int OffStandard(int fd);

// Closes every descriptor from first on, or, with onExec, marks them to be closed at exec.
// Async-signal-safe: a child between fork and exec may call it.
void CloseDescriptorsFrom(int first, bool onExec);

}  // namespace Vesk

#endif  // VESK_LINK_HOST_STANDARDDESCRIPTORS_H
