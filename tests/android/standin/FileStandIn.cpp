/*
 * Serves file-service calls by writing blocks of shared-storage files to the link's write stream.
 * IsSupportShare replies with the code from answer.Code(0), so a rule can change it. The share and
 * close methods are registered with empty handlers. ReadDataFromGuest hands fileId, offset and
 * size to SendBlock, which builds the block (head, then file bytes) and reshapes it by the link's
 * switches before sending. The handlers keep no state of their own, so each block depends only on
 * the request, the file's current bytes and the switches in force at that moment.
 */
#include "tests/android/standin/FileStandIn.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "android/FileInterface.h"
#include "android/h/FileService.pb.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"

namespace Vesk {
namespace test {

namespace {

namespace file = Vesk::protobuf::File;
using Vesk::protobuf::link::ErrorCode;

constexpr int kSplitPauseMs = 50;

// size bytes of the file from offset; zero bytes where it has none.
std::string FileBytes(const std::string& path, uint32_t offset, uint32_t size) {
    // The string starts as size zero bytes, so anything the read does not fill, including
    // everything when the file cannot be opened, is sent as zeros.
    std::string bytes(size, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    size_t done = 0;
    // pread may return fewer bytes than asked, so it is repeated from where it stopped; 0 (end of
    // file) or an error ends the loop. For example, a 10-byte file read at offset 8 with size 4
    // gives 2 file bytes and then 2 zeros.
    while (done < size) {
        ssize_t n = pread(fd, &bytes[done], size - done, static_cast<off_t>(offset) + done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

}  // namespace

FileStandIn::FileStandIn(StandInContext& context)
    : StandInService(FILE_SERVER, FILE_LINK, context) {
    ShareDir(context);
    AddMethod<file::IsSupportShare>(FILE_IS_SUPPORT_SHARE, [](const auto&, Answer& answer) {
        ErrorCode reply;
        reply.set_code(answer.Code(0));
        answer.Reply(reply);
    });
    AddMethod<file::StartShareFileToGuest>(FILE_START_SHARE_FILE_TO_GUEST,
                                           [](const auto&, Answer&) {});
    AddMethod<file::StartShareMultiImagesToGuest>(FILE_START_SHARE_MULTI_IMAGES_TO_GUEST,
                                                  [](const auto&, Answer&) {});
    AddMethod<file::ShareContextToGuest>(FILE_SHARE_CONTEXT_TO_GUEST, [](const auto&, Answer&) {});
    AddMethod<file::CancelShareFile>(FILE_CANCEL_SHARE_FILE, [](const auto&, Answer&) {});
    AddMethod<file::ReadDataFromGuest>(
        FILE_READ_DATA_FROM_GUEST, [this](const auto& request, Answer&) {
            SendBlock(request.fileid(), request.offset(), request.size());
        });
    AddMethod<file::PackageNameParameters>(FILE_CLOSE_APPLICATION, [](const auto&, Answer&) {});
}

FileStandIn::~FileStandIn() {
    StopServer();
}

void FileStandIn::SendBlock(const std::string& fileId, uint32_t offset, uint32_t size) {
    // With the stall switch no block is written at all, so a reader waiting on the stream gets
    // nothing.
    if (FindSwitch(Context(), FILE_LINK, "stall")) {
        return;
    }
    std::string block(reinterpret_cast<const char*>(FILE_BLOCK_HEAD), sizeof(FILE_BLOCK_HEAD));
    std::vector<std::string> head;
    FindSwitch(Context(), FILE_LINK, "head", &head);
    bool split = !head.empty() && head[0] == "split";
    // The bad switch replaces only the head's fourth byte, so the head still has its length and
    // the data that follows is unchanged.
    if (!head.empty() && head[0] == "bad") {
        block[3] = 0x54;
    }
    // fileId is joined to the shared-storage directory, and the bytes are appended right after the
    // head.
    block += FileBytes(JoinPath(ShareDir(Context()), fileId), offset, size);

    std::vector<std::string> cut;
    if (FindSwitch(Context(), FILE_LINK, "cut", &cut) && !cut.empty()) {
        // N counts data bytes only: with cut 3 the block is kept as head plus 3 bytes. A block
        // already that short or shorter stays as it is.
        size_t keep = sizeof(FILE_BLOCK_HEAD) + std::stoul(cut[0]);
        if (keep < block.size()) {
            block.resize(keep);
        }
    }
    size_t sent = 0;
    // The split head sends its first 2 bytes, pauses kSplitPauseMs, then sends the rest of the
    // block. If the first send fails, nothing more is sent.
    if (split) {
        sent = 2;
        if (WriteStream(block.data(), 2) < 0) {
            std::fprintf(stderr, "stand-in: file block not sent\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSplitPauseMs));
    }
    if (WriteStream(block.data() + sent, static_cast<unsigned int>(block.size() - sent)) < 0) {
        std::fprintf(stderr, "stand-in: file block not sent\n");
    }
    // The connections are cut only after the shortened block has been written, so the reader gets
    // the partial block first and then loses the link.
    if (!cut.empty()) {
        CutConnections(FILE_LINK);
    }
}

}  // namespace test
}  // namespace Vesk
