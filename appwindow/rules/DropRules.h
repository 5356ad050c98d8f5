// Which files or text dropped on the main window may be offered to the Android application, and
// what the save dialog proposes for a file the application sends: the rules alone, without Qt.
// The window reads each dropped file's type and size and shows the refusal these rules give as
// a tip at the drop; an accepted drop still goes through the desktop service's share check.
//
// Threads: any; the functions keep no state.
#ifndef VESK_APPWINDOW_RULES_DROPRULES_H
#define VESK_APPWINDOW_RULES_DROPRULES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vesk {

// At most this many files in one drop, each 1 to kMaxShareFileBytes bytes; several only when
// all are pictures.
constexpr int kMaxShareFiles = 9;
constexpr int64_t kMaxShareFileBytes = 1048576000;  // the "1G" of the refusal

// The refusals, as the tip shows them.
extern const char* const kTooManyFiles;
extern const char* const kUnsupportedFormat;
extern const char* const kFileTooLarge;
extern const char* const kEmptyFile;
extern const char* const kNotAllPictures;

// One dropped file as the window sees it: its MIME type name and its size in bytes.
struct DroppedFile {
    std::string mimeType;
    int64_t size = 0;
};

// The refusal of a drop of count files by their number alone, or "" (an empty drop is not
// refused, but has nothing to offer either).
const char* DropCountRefusal(size_t count);

// The refusal of 1 to kMaxShareFiles dropped files by their types and sizes, or "" when they
// may be offered. A lone file is refused for a directory-like type ("inode/...") or its size;
// several for a file that is no picture ("image/...") or for a size, the first such file
// deciding; *notPicture, when given, gets the index of a file refused for not being a picture,
// else -1.
const char* DropFilesRefusal(const std::vector<DroppedFile>& files, int* notPicture = nullptr);

// What the save dialog proposes for a file name that Android sent: its last path component; a
// neutral name for "", "." and "..".
std::string SaveNameFor(const std::string& proposed);

}  // namespace Vesk

#endif  // VESK_APPWINDOW_RULES_DROPRULES_H
