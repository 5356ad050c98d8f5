// A lock file in a folder that other users reach (a home open to all, a shared socket folder)
// that only the process's own user can open, and the report of who holds one.
//
// The file is a plain file of the process's effective user, mode 0600, with one name. It is
// made so (O_CREAT | O_EXCL, then fchmod past the umask), opened for reading and writing (an
// exclusive lock over NFS or CIFS needs that), never through a link and never waiting (a FIFO
// there does not hold the open). Whatever else is found at the path (a file that another user
// owns or may open, a FIFO, a link, a second name, a directory) is not trusted: a descriptor
// another user already holds would outlive a change of mode, so it is taken away, with a record
// naming its kind and owner, and made anew. Of the takers of one user that found that very name,
// one alone replaces it: the one holding the claim on it, a lock file of the user beside the
// lock named by the found file's device and inode (".replacing.<dev>.<inode>" after the lock's
// name), which the others find held (busy). The claim's holder keeps the found file open (its
// inode number cannot pass to a new file meanwhile) and, only while the path still names it,
// swaps the claim in for it, and back out when what came out is not the found file itself (its
// owner removed it and another taker made a fresh lock there meanwhile); what came out is
// removed (a directory only when empty): the claim, locked, is the lock, and the path is never
// free for a name another user puts back the instant one goes. Where the file system cannot
// swap names, a rename replaces the found file right after the look. So, where names can be
// swapped, no taker ever replaces a lock another has made since, whether what was found can be
// locked (a file, a FIFO, a directory) or not (a link, a socket, a device, one this user may not
// read). A lock on the found file that only other users hold keeps nothing. A claim that is not
// the user's own plain file is refused with a record. A plain file of the user's own that a
// process of that user holds open is the lock of an older program of the system (which made it
// 0644): it counts as held, and is replaced once it is no longer held open. After the lock is
// taken, the path must still name the locked file, or the attempt is made again on what is there
// now.
//
// Threads: plain functions without state; any thread may call.
// Ownership: a taken lock's descriptor (close-on-exec, never one of the standard three) belongs
// to the caller; closing it releases the lock.
// Waits: none. One attempt never waits for a lock; the look for holders reads /proc and the
// names of descriptors' links, never the files themselves (a file system that does not answer
// holds nothing up).
#ifndef VESK_LINK_HOST_USERLOCKFILE_H
#define VESK_LINK_HOST_USERLOCKFILE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vesk {

class UserLockFile {
public:
    // How often one attempt finds another file at the path (an untrusted one it took away, or
    // one put there after it opened the lock) before it gives up: a file someone keeps putting
    // there.
    static constexpr int kMaxReplacements = 3;

    // The lock's name in records ("step lock") and what its caller does without it ("the step
    // runs without it"), for the records written here.
    struct Names {
        const char* lock;
        const char* without;
    };

    enum class Take {
        kTaken,       // *fd holds the exclusive lock on the trusted file the path names
        kBusy,        // another process holds it (*error EWOULDBLOCK), or an older program's file
                      // of this user is still held open
        kOpenFailed,  // no file can be opened or made there (*error why); no record
        kLockFailed,  // the lock cannot be taken for another reason than a holder (*error why);
                      // no record
        kRefused,     // an untrusted file cannot be taken away, or keeps being put back: recorded
    };

    // One attempt at the lock at path, never waiting.
    static Take TryTake(const std::string& path, const Names& names, int* fd, int* error);
    // Makes the lock file when nothing is at path (mode 0600, never through a link); whatever
    // is there stays for TryTake to judge. 0, or -1 with a record.
    static int Create(const std::string& path, const Names& names);

    struct Holder {
        pid_t pid;
        std::string exe;      // its executable ("" when it cannot be read)
        std::string command;  // its first argument
        int exeError;         // why the executable cannot be read (errno), 0 when it was read
        uid_t uid;            // its user
    };
    // The processes holding an FLOCK lock on the file path names, by its device and inode as
    // /proc/locks lists them (a file of another file system with the same inode number is not
    // it); false (with *pids empty) when none is found or the file or the list cannot be read.
    static bool FlockHolderPids(const std::string& path, std::vector<pid_t>* pids);
    // The processes holding the file: its FLOCK holders and, of this user's processes, those
    // that hold it open without a lock; the calling process left out, each process once.
    static std::vector<Holder> FindHolders(const std::string& path);
    // "process(<pid>, exe:<exe>, cmd:<first argument>)" for each holder, joined by ", ", or
    // "no holder found".
    static std::string DescribeHolders(const std::vector<Holder>& holders);
    // Whether a process of this user other than this one holds open the file path names.
    static bool HeldOpenByThisUser(const std::string& path);
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_USERLOCKFILE_H
