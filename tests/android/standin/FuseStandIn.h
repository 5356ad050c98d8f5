// The stand-in's FUSE back end (link "fuse"): performs each operation on a real directory, the
// shared storage of StandInSwitches.h unless a switch names another, and answers with the
// system call's result or its negative errno ("code" rules replace either). Stat, statvfs and
// directory entries go back as the images of the Android side's 64-bit ARM layouts, encoded
// field by field from this host's lstat, fstat, statvfs and readdir results. File handles are
// the stand-in's descriptors; directory handles count from 1. Switches:
//
//   fuse root DIR              serve DIR (it must lie inside what the Android side shares)
//   fuse buffer METHOD N       the reply buffer of METHOD (1, 2, 3, 6 or 17) is N bytes long,
//                              cut or padded with zero bytes
//   fuse dircount N            a listing claims N entries, whatever it holds
//   fuse longname              every name in a listing fills its whole 256-byte field and the
//                              entry's padding, without a terminating zero
//   fuse badnames              a listing ends with two entries no directory can hold: one
//                              named "a/b" and one with an empty name
//
// Reads and writes are served as a lean back end serves them while no rule or switch of the link
// is set: the data read goes from the file straight into the reply's frame, the data written
// from the call where it lies to the file, and the journal shows data of more than
// JOURNAL_DATA_MAX bytes as its size and a digest ("buffer=<N bytes, digest HEX>").
//
// Threads: operations run on the pool workers side by side; the directory handle table is
// guarded by its own mutex. Ownership: the stand-in owns the descriptors and directory streams
// it opened; the destructor closes the streams still open. Peer gone, waits: as
// StandInService.
#ifndef VESK_TESTS_ANDROID_STANDIN_FUSESTANDIN_H
#define VESK_TESTS_ANDROID_STANDIN_FUSESTANDIN_H

#include <dirent.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tests/android/standin/StandInService.h"

namespace Vesk {
namespace test {

// Written data the journal shows byte for byte; longer data it shows by size and digest.
constexpr size_t JOURNAL_DATA_MAX = 64;

class FuseStandIn : public StandInService {
public:
    explicit FuseStandIn(StandInContext& context);
    ~FuseStandIn() override;

protected:
    bool DispatchBulk(Call& call, BulkReply& reply) override;

private:
    bool BulkRead(Call& call, BulkReply& reply);
    bool BulkWrite(Call& call, BulkReply& reply);

    // The host path of a mount-relative path; "" for one that climbs out with "..".
    std::string HostPath(const std::string& path) const;
    // The reply buffer as the switches make it for method.
    std::string Shaped(uint32_t method, std::string buffer) const;
    // A stat or statvfs reply: the image, shaped, when ret is 0; ret as the code.
    void ReplyImage(Answer& answer, uint32_t method, int ret, std::string image) const;
    std::string Listing(DIR* dir) const;

    std::mutex m_dirMutex;
    std::map<uint64_t, DIR*> m_dirs;
    uint64_t m_nextDir = 1;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_FUSESTANDIN_H
