// Another user who watches a folder and puts a file (or an empty folder) back at a name the
// instant it is removed, as one with inotify can between a server's clearing of its socket path
// and its bind.
//
// Threads: call from the test's main thread. The racer is a process of its own (forked, then of
// the given user), made ready before the constructor returns; it runs until the NameRacer goes,
// which ends it and removes no name. Puts() counts the files it put back (shared memory).
#ifndef VESK_TESTS_SUPPORT_NAMERACER_H
#define VESK_TESTS_SUPPORT_NAMERACER_H

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/support/ReadyChild.h"

namespace Vesk {
namespace test {

class NameRacer {
public:
    // What the racer puts back.
    enum class Put { kFile, kFolder };

    // Watches folder for the removal of any of names (plain names in it) as uid, and puts a
    // file (or a folder) of its own there at once; with plantFirst, one is put at each name
    // that is free before it is ready.
    NameRacer(const std::string& folder, const std::vector<std::string>& names, uid_t uid,
              bool plantFirst = true, Put put = Put::kFile) {
        void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return;
        }
        std::atomic<int>* puts = new (shared) std::atomic<int>(0);
        m_puts = puts;
        // Everything the child uses is made before the fork: it makes system calls only.
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(folder + "/" + name);
        }
        m_racer = std::make_unique<ReadyChild>([&](const ReadyChild::Ready& ready) {
            if (!ReadyChild::BecomeUser(uid)) {
                return;
            }
            int watch = inotify_init1(IN_CLOEXEC);
            if (watch < 0 ||
                inotify_add_watch(watch, folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
                return;
            }
            // A name of its own at path: true when it made one.
            auto putOne = [put](const std::string& path) {
                if (put == Put::kFolder) {
                    return mkdir(path.c_str(), 0755) == 0;
                }
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                return fd >= 0 && close(fd) == 0;
            };
            for (size_t i = 0; plantFirst && i < paths.size(); ++i) {
                putOne(paths[i]);
            }
            ready(1);
            alignas(struct inotify_event) char buffer[8192];
            for (;;) {
                ssize_t got = read(watch, buffer, sizeof(buffer));
                if (got <= 0) {
                    continue;
                }
                for (ssize_t at = 0; at < got;) {
                    auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
                    for (size_t i = 0; event->len > 0 && i < names.size(); ++i) {
                        if (std::strcmp(event->name, names[i].c_str()) != 0) {
                            continue;
                        }
                        if (putOne(paths[i])) {
                            puts->fetch_add(1);
                        }
                    }
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
        });
    }
    ~NameRacer() {
        m_racer.reset();
        if (m_puts != nullptr) {
            munmap(m_puts, sizeof(std::atomic<int>));
        }
    }
    NameRacer(const NameRacer&) = delete;
    NameRacer& operator=(const NameRacer&) = delete;

    bool Ok() const { return m_racer && m_racer->Pid() > 0; }
    int Puts() const { return m_puts != nullptr ? m_puts->load() : 0; }

private:
    std::atomic<int>* m_puts = nullptr;
    std::unique_ptr<ReadyChild> m_racer;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_NAMERACER_H
