// Field-by-field decoders of the back end's stat, statvfs and directory-listing images.
#include "android/FuseImages.h"

#include <cstdint>
#include <cstring>

#include "android/FuseInterface.h"

namespace Vesk {

namespace {

// Offsets in the 64-bit ARM struct stat image.
constexpr size_t kStDev = 0;
// Each offset is where a field starts in the image; the width read (8 or 4 bytes) is chosen where
// the field is decoded, so an offset and its width must change together.
constexpr size_t kStIno = 8;
constexpr size_t kStMode = 16;
constexpr size_t kStNlink = 20;
constexpr size_t kStUid = 24;
constexpr size_t kStGid = 28;
constexpr size_t kStRdev = 32;
// st_rdev ends at byte 40, so bytes 40 to 47 are never read; st_blksize at 56 is read as 4 bytes,
// so bytes 60 to 63 are skipped as well.
constexpr size_t kStSize = 48;
constexpr size_t kStBlksize = 56;
constexpr size_t kStBlocks = 64;
// Each time is 16 bytes, seconds then nanoseconds, so the three times fill bytes 72 to 119 and
// bytes 120 to 127 of the 128-byte image stay unread.
constexpr size_t kStAtim = 72;
constexpr size_t kStMtim = 88;
constexpr size_t kStCtim = 104;

// Offsets in the struct statvfs image: eleven 64-bit fields, then reserved words.
constexpr size_t kFBsize = 0;
constexpr size_t kFFrsize = 8;
constexpr size_t kFBlocks = 16;
constexpr size_t kFBfree = 24;
constexpr size_t kFBavail = 32;
constexpr size_t kFFiles = 40;
constexpr size_t kFFfree = 48;
constexpr size_t kFFavail = 56;
constexpr size_t kFFsid = 64;
constexpr size_t kFFlag = 72;
// f_namemax is the last field read and ends at byte 88; the rest of the 112-byte image is not
// read.
constexpr size_t kFNamemax = 80;

// Offsets in one struct dirent image.
constexpr size_t kDIno = 0;
constexpr size_t kDOff = 8;
constexpr size_t kDReclen = 16;
constexpr size_t kDType = 18;
// The name starts at 19, right after the one-byte type; its 256 bytes end at 275, inside the
// 280-byte entry, which the first assertion below checks.
constexpr size_t kDName = 19;

static_assert(kDName + FUSE_DIRENT_NAME_SIZE <= FUSE_DIRENT_IMAGE_SIZE, "name inside the entry");
// Copying at most FUSE_NAME_MAX (255) bytes into a zeroed entry leaves a terminating zero only
// because the host's d_name is larger than that.
static_assert(sizeof(dirent::d_name) > FUSE_NAME_MAX, "a host name holds the longest name");

// Assembles width bytes little-endian by walking from the last byte down and shifting earlier
// results up, so {0x34, 0x12} with width 2 gives 0x1234. The caller keeps p + width inside the
// image.
uint64_t Le(const unsigned char* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) {
        value = (value << 8) | p[i - 1];
    }
    return value;
}

uint64_t U64(const std::string& image, size_t offset) {
    return Le(reinterpret_cast<const unsigned char*>(image.data()) + offset, 8);
}
// Signed fields are read unsigned and then cast, so an 8-byte field of all ones gives -1.
int64_t S64(const std::string& image, size_t offset) {
    return static_cast<int64_t>(U64(image, offset));
}
uint32_t U32(const std::string& image, size_t offset) {
    return static_cast<uint32_t>(
        Le(reinterpret_cast<const unsigned char*>(image.data()) + offset, 4));
}
int32_t S32(const std::string& image, size_t offset) {
    return static_cast<int32_t>(U32(image, offset));
}

// Reads a 16-byte time image: seconds at offset and nanoseconds at offset + 8, each a signed
// 64-bit value narrowed to the host's time_t and long.
struct timespec Time(const std::string& image, size_t offset) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(S64(image, offset));
    t.tv_nsec = static_cast<long>(S64(image, offset + 8));
    return t;
}

}  // namespace

// The size check is the only bounds check: every read below lies within the first 120 bytes, so an
// image of exactly 128 bytes covers them all.
bool DecodeStatImage(const std::string& image, struct stat& out) {
    if (image.size() != FUSE_STAT_IMAGE_SIZE) {
        return false;
    }
    struct stat st {};
    st.st_dev = static_cast<dev_t>(U64(image, kStDev));
    st.st_ino = static_cast<ino_t>(U64(image, kStIno));
    st.st_mode = static_cast<mode_t>(U32(image, kStMode));
    st.st_nlink = static_cast<nlink_t>(U32(image, kStNlink));
    st.st_uid = static_cast<uid_t>(U32(image, kStUid));
    st.st_gid = static_cast<gid_t>(U32(image, kStGid));
    st.st_rdev = static_cast<dev_t>(U64(image, kStRdev));
    st.st_size = static_cast<off_t>(S64(image, kStSize));
    st.st_blksize = static_cast<blksize_t>(S32(image, kStBlksize));
    st.st_blocks = static_cast<blkcnt_t>(S64(image, kStBlocks));
    st.st_atim = Time(image, kStAtim);
    st.st_mtim = Time(image, kStMtim);
    st.st_ctim = Time(image, kStCtim);
    out = st;
    return true;
}

// As with stat, the exact size is the only bounds check; the highest read, f_namemax, ends at byte
// 88.
bool DecodeStatvfsImage(const std::string& image, struct statvfs& out) {
    if (image.size() != FUSE_STATVFS_IMAGE_SIZE) {
        return false;
    }
    struct statvfs vfs {};
    vfs.f_bsize = U64(image, kFBsize);
    vfs.f_frsize = U64(image, kFFrsize);
    vfs.f_blocks = U64(image, kFBlocks);
    vfs.f_bfree = U64(image, kFBfree);
    vfs.f_bavail = U64(image, kFBavail);
    vfs.f_files = U64(image, kFFiles);
    vfs.f_ffree = U64(image, kFFfree);
    vfs.f_favail = U64(image, kFFavail);
    vfs.f_fsid = U64(image, kFFsid);
    vfs.f_flag = U64(image, kFFlag);
    vfs.f_namemax = U64(image, kFNamemax);
    out = vfs;
    return true;
}

bool DecodeDirentListing(const std::string& listing, std::vector<struct dirent>& entries) {
    if (listing.size() < FUSE_DIRENT_COUNT_SIZE) {
        return false;
    }
    // Compared by division: a count near 2^64 / 280 would make 8 + 280 * count wrap to the
    // buffer's size.
    size_t room = listing.size() - FUSE_DIRENT_COUNT_SIZE;
    uint64_t count = U64(listing, 0);
    // Example: a 568-byte listing leaves room 560 = 2 × 280, so only a count of 2 passes; a
    // 570-byte listing fails on the remainder, and any other count fails the comparison.
    if (room % FUSE_DIRENT_IMAGE_SIZE != 0 || count != room / FUSE_DIRENT_IMAGE_SIZE) {
        return false;
    }
    // count is at most room / 280 here, so the reservation cannot overflow; every check that can
    // fail comes before entries is first touched.
    entries.reserve(entries.size() + count);
    for (uint64_t i = 0; i < count; ++i) {
        // Because i < count and count × 280 equals room, base + 280 never passes the end of the
        // listing.
        size_t base = FUSE_DIRENT_COUNT_SIZE + i * FUSE_DIRENT_IMAGE_SIZE;
        struct dirent entry {};
        entry.d_ino = static_cast<ino_t>(U64(listing, base + kDIno));
        entry.d_off = static_cast<off_t>(S64(listing, base + kDOff));
        // d_reclen is two bytes at offset 16; d_type is the single byte at 18.
        entry.d_reclen = static_cast<unsigned short>(
            Le(reinterpret_cast<const unsigned char*>(listing.data()) + base + kDReclen, 2));
        entry.d_type = static_cast<unsigned char>(listing[base + kDType]);
        // The name ends at its first zero byte, or after FUSE_NAME_MAX bytes when the image
        // has none; entry is zeroed, so it stays terminated.
        const char* name = listing.data() + base + kDName;
        // strnlen never looks past FUSE_NAME_MAX bytes, which lie inside the 256-byte name field,
        // so a name without a zero byte still reads only its own entry's bytes.
        std::memcpy(entry.d_name, name, strnlen(name, FUSE_NAME_MAX));
        entries.push_back(entry);
    }
    return true;
}

}  // namespace Vesk
