// Feeds arbitrary reply buffers to the decoders of the back end's structure images: the first
// byte picks the decoder, the rest is the buffer. A decoder must accept exactly the sizes its
// layout gives, never read outside the buffer, and leave every name terminated within 255
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "android/FuseImages.h"
#include "android/FuseInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string buffer(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            struct stat st {};
            if (Vesk::DecodeStatImage(buffer, st) !=
                (buffer.size() == Vesk::FUSE_STAT_IMAGE_SIZE)) {
                std::abort();
            }
            break;
        }
        case 1: {
            struct statvfs vfs {};
            if (Vesk::DecodeStatvfsImage(buffer, vfs) !=
                (buffer.size() == Vesk::FUSE_STATVFS_IMAGE_SIZE)) {
                std::abort();
            }
            break;
        }
        default: {
            std::vector<struct dirent> entries;
            bool ok = Vesk::DecodeDirentListing(buffer, entries);
            if (!ok && !entries.empty()) {
                std::abort();
            }
            if (ok && buffer.size() != Vesk::FUSE_DIRENT_COUNT_SIZE +
                                           entries.size() * Vesk::FUSE_DIRENT_IMAGE_SIZE) {
                std::abort();
            }
            for (const struct dirent& entry : entries) {
                if (strnlen(entry.d_name, sizeof(entry.d_name)) > Vesk::FUSE_NAME_MAX) {
                    std::abort();
                }
            }
            break;
        }
    }
    return 0;
}
