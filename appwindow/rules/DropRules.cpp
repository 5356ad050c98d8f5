// The rules for drops on the main window and for the save dialog's proposal, without Qt.
#include "appwindow/rules/DropRules.h"

namespace Vesk {

const char* const kTooManyFiles = "暂不支持一次超过9个文件";
const char* const kUnsupportedFormat = "文件格式不支持";
const char* const kFileTooLarge = "暂不支持发送超过1G大小文件";
const char* const kEmptyFile = "暂不支持发送空文件";
const char* const kNotAllPictures = "暂不支持非图片类型多文件";

namespace {

// Proposed for an incoming file whose name says nothing.
constexpr const char* kNeutralSaveName = "download";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The refusal of one dropped file by its size, or "".
const char* SizeRefusal(int64_t size) {
    if (size > kMaxShareFileBytes) {
        return kFileTooLarge;
    }
    if (size == 0) {
        return kEmptyFile;
    }
    return "";
}

}  // namespace

const char* DropCountRefusal(size_t count) {
    return count > static_cast<size_t>(kMaxShareFiles) ? kTooManyFiles : "";
}

const char* DropFilesRefusal(const std::vector<DroppedFile>& files, int* notPicture) {
    if (notPicture != nullptr) {
        *notPicture = -1;
    }
    if (files.size() == 1) {
        if (StartsWith(files.front().mimeType, "inode/")) {
            return kUnsupportedFormat;
        }
        return SizeRefusal(files.front().size);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!StartsWith(files[i].mimeType, "image/")) {
            if (notPicture != nullptr) {
                *notPicture = static_cast<int>(i);
            }
            return kNotAllPictures;
        }
        const char* refusal = SizeRefusal(files[i].size);
        if (*refusal != '\0') {
            return refusal;
        }
    }
    return "";
}

std::string SaveNameFor(const std::string& proposed) {
    size_t slash = proposed.find_last_of('/');
    std::string name = slash == std::string::npos ? proposed : proposed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return kNeutralSaveName;
    }
    return name;
}

}  // namespace Vesk
