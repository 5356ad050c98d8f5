// The baseline of the mount benchmark: a minimal pass-through file system over a directory,
// written with the same libfuse 2 high-level interface, the same operations and the same 13
// mount arguments (multi-threaded loop, max_read and max_write 131072) as the Android shared
// storage's mount, so that what it costs beyond FUSE itself shows as a ratio.
//
// Threads: RunPassthroughFs blocks its caller until the mount ends; the operations run on
// libfuse's workers. Waits: none of its own.
#ifndef VESK_BENCH_PASSTHROUGHFS_H
#define VESK_BENCH_PASSTHROUGHFS_H

#include <string>

namespace Vesk {
namespace bench {

// Mounts backing on mountDir until the mount ends; fuse_main_real's result.
int RunPassthroughFs(const std::string& backing, const std::string& mountDir);

}  // namespace bench
}  // namespace Vesk

#endif  // VESK_BENCH_PASSTHROUGHFS_H
