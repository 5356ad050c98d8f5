// The stand-in's file service (link "fileService"). IsSupportShare answers code 0 (a "code"
// rule changes it); the announcements, cancel and close are only journaled. ReadDataFromGuest
// answers on the client's read stream (the server's write stream) with one block: the head
// 55 00 00 55, then exactly size bytes of the file fileId names inside the shared storage
// (StandInSwitches.h), from offset; what the file lacks is sent as zero bytes. Switches:
//
//   fileService head bad       the head is 55 00 00 54
//   fileService head split     the head goes out as two sends, 2 bytes and then the rest
//   fileService cut N          after the head and N bytes of data, every connection of the
//                              link is shut down
//   fileService stall          no block is sent: the reader waits for it
//
// Threads, ownership, peer gone: as StandInService; it keeps no state. A block goes out whole
// from one pool worker; the client asks for one block at a time.
// Waits: a split head waits 50 ms between its two sends.
#ifndef VESK_TESTS_ANDROID_STANDIN_FILESTANDIN_H
#define VESK_TESTS_ANDROID_STANDIN_FILESTANDIN_H

#include "tests/android/standin/StandInService.h"

namespace Vesk {
namespace test {

class FileStandIn : public StandInService {
public:
    explicit FileStandIn(StandInContext& context);
    ~FileStandIn() override;

private:
    void SendBlock(const std::string& fileId, uint32_t offset, uint32_t size);
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_FILESTANDIN_H
