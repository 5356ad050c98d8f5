// The walk of a container step's processes: how the step's guard finds them, takes a handle on
// each (a pidfd), reaps what it takes in and decides that none is left. Part of ScriptStep
// (ScriptStep.h says the design); everything here runs in the guard, between fork and exec, and
// is async-signal-safe: no allocation, no lock.
//
// The guard begins a session of its own, so a process of the step is exactly a process in the
// guard's session: every process below the guard (its children, theirs, and so on) that did
// not begin a session of its own, whatever its process group and whatever its threads (a
// process whose main thread has ended while another runs on reads as a zombie, and is one of
// them). The session's id, the guard's pid, is not handed to another process while the guard or
// any process of the session lives.
//
// For their SIGTERM, proc::SignalSession finds them by reading every process in /proc for its
// session. For the SIGKILL that follows, the kernel lists each thread's children in
// /proc/<pid>/task/<tid>/children; the guard walks those from itself down. Where the kernel has no
// such lists, every process in /proc is read for its parent instead. A pid read so is only a
// number: a process found is opened as a pidfd first and checked after that to be in the guard's
// session and still running, so that the handle is the process that was found, and a signal sent
// through it reaches that process or none, never one that was given the number after it ended.
//
// The caller of a guard that ended before its step did ends the step in its stead through
// guard::EndLostSession, with the guard's session id held by the guard's zombie, which it has
// not reaped.
//
// Threads: the guard's one thread, or the caller's thread of a lost guard. Ownership: the
// pidfds found belong to the caller (CloseStepProcesses). Waits: none; each call reads /proc
// once.
#ifndef VESK_CONTAINERMANAGER_STEPPROCESSES_H
#define VESK_CONTAINERMANAGER_STEPPROCESSES_H

#include <sys/types.h>

#include <cstdint>

#include "link/host/ProcessWalk.h"

namespace Vesk {
namespace step {

// At most this many processes of a step are held at once while the guard kills them (each holds
// a descriptor, under the usual limit of 1024); the rest are found once these have gone.
constexpr int kMaxStepProcesses = 512;

// A process of the step as it was found: its pid (for records and its children's list), the
// pidfd taken then, and its process group at the check.
struct StepProcess {
    pid_t pid;
    int pidfd;
    pid_t group;
};

// Finds the step's processes below the guard, at most kMaxStepProcesses (fewer when no more
// descriptors can be had), into found, each with its pidfd; how many.
int FindStepProcesses(StepProcess* found);
// Closes the pidfds of count processes found.
void CloseStepProcesses(StepProcess* found, int count);
// Sends sig to the process found, through its pidfd; false when it has gone.
bool SignalStepProcess(const StepProcess& process, int sig);

// Reaps every child of the guard that has ended; the shell's wait status in *shellStatus once
// it is among them (*shellStatus stays -1 before). True when the guard has no child left.
bool ReapChildren(pid_t shell, int* shellStatus);
// True when nothing of the step is left, from what the guard knows for certain: it is the
// subreaper of every process below it, so once it has reaped the shell and has no child left
// in its session (waitpid says it has none at all, or each child it has began a session of
// its own), no process below it is in its session. Such children are not waited for: they
// pass on to the guard's own reaper when it exits.
bool NoneLeft(pid_t shell, int* shellStatus);

}  // namespace step
}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_STEPPROCESSES_H
