// Reading a whole small file of the system's own (the host-root record, the configuration and
// about files): only a regular file, never more than a stated size, and without blocking on
// something else planted in the file's place (the open is non-blocking, a FIFO is no regular
// file).
//
// Threads: a plain function without state; any thread may call.
// Ownership: the text is written into the caller's string; the descriptor is closed before the
// call returns.
// Waits: none beyond reading at most maxSize bytes.
#ifndef VESK_LINK_HOST_SMALLFILE_H
#define VESK_LINK_HOST_SMALLFILE_H

#include <sys/stat.h>

#include <string>

namespace Vesk {

enum class SmallFileRead {
    kRead,      // *text holds the file
    kNoFile,    // it cannot be opened or is not a regular file
    kTooLarge,  // larger than maxSize bytes
    kFailed,    // a seek or a read failed; errno says why
};

// Reads the whole file at path into *text: at most the size measured when it was opened, also
// when the file grows meanwhile. No records: the caller tells what went wrong.
SmallFileRead ReadSmallFile(const std::string& path, long maxSize, std::string* text);
// The same for a file whose owner and mode the caller judges: a symbolic link at the path is
// not followed (kNoFile, errno ELOOP), and *opened receives the status of the file read.
SmallFileRead ReadSmallFileNoFollow(const std::string& path, long maxSize, std::string* text,
                                    struct stat* opened);

}  // namespace Vesk

#endif  // VESK_LINK_HOST_SMALLFILE_H
