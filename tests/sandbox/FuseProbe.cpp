// A minimal FUSE file system for the sandbox's own test: one read-only file "hello" holding
// kHello, mounted with libfuse 2's high-level interface and the option vector a FUSE client of
// the system uses (auto_unmount among them).
//
//   FuseProbe <mount point>    serves in the foreground until SIGTERM; the mount goes with it
#define FUSE_USE_VERSION 26

#include <errno.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const char kHello[] = "hello through FUSE\n";
const char kHelloPath[] = "/hello";

int GetAttr(const char* path, struct stat* st) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kHelloPath) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = sizeof(kHello) - 1;
        return 0;
    }
    return -ENOENT;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*) {
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buf, kHelloPath + 1, nullptr, 0);
    return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, kHelloPath) != 0) {
        return -ENOENT;
    }
    return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
}

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    size_t length = sizeof(kHello) - 1;
    if (offset < 0 || static_cast<size_t>(offset) >= length) {
        return 0;
    }
    size_t n = length - static_cast<size_t>(offset);
    n = n < size ? n : size;
    memcpy(buf, kHello + offset, n);
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    struct fuse_operations ops {};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    std::vector<std::string> args = {
        argv[0], argv[1], "-f",
        "-s",    "-o",    "nonempty,auto_unmount,fsname=veskprobe,subtype=veskprobe"};
    std::vector<char*> argp;
    for (std::string& arg : args) {
        argp.push_back(&arg[0]);
    }
    return fuse_main_real(static_cast<int>(argp.size()), argp.data(), &ops, sizeof(ops), nullptr);
}
