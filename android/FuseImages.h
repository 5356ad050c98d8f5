// Decoders of the structure images in the replies of the shared storage's file-system back
// end. The back end answers with the layouts of its own platform (64-bit ARM, little-endian):
//   struct stat    128 bytes    struct statvfs    112 bytes
//   directory listing: a 64-bit entry count, then that many 280-byte struct dirent images.
// The host's structures may have another size and field order (on x86_64 struct stat is 144
// bytes, st_nlink before st_mode), so every field is read from its offset in the image and
// stored in the host's field; no bytes are copied whole. The images come from outside the
// host: a wrong size fails, an entry count is checked without arithmetic that can wrap, and
// every name is cut to FUSE_NAME_MAX bytes and terminated.
//
// Threads: plain functions without state; any thread. Ownership: they write only the caller's
// out structure or vector, and only when they return true.
#ifndef VESK_ANDROID_FUSEIMAGES_H
#define VESK_ANDROID_FUSEIMAGES_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

namespace Vesk {

// False, out untouched, unless image is exactly FUSE_STAT_IMAGE_SIZE bytes.
bool DecodeStatImage(const std::string& image, struct stat& out);
// False, out untouched, unless image is exactly FUSE_STATVFS_IMAGE_SIZE bytes.
bool DecodeStatvfsImage(const std::string& image, struct statvfs& out);
// Appends the listing's entries in order; false, entries untouched, unless the listing is
// exactly a count and that many entry images.
bool DecodeDirentListing(const std::string& listing, std::vector<struct dirent>& entries);

}  // namespace Vesk

#endif  // VESK_ANDROID_FUSEIMAGES_H
