// Feeds arbitrary bytes to the daemon's two file readers: as the configuration file (load,
// rewrite, and a second load of what was written, which must succeed) and as the about file;
// and, as a package name, to the host-file name rule, whose accepted names must stay one entry
// of their directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/AboutRegistry.h"
#include "daemon/HostFiles.h"
#include "daemon/VeskConfiguration.h"
#include "log/Log.h"
#include "tests/support/TempDir.h"

namespace {

std::string Dir() {
    static const Vesk::test::TempDir dir;
    return dir.path().empty() ? std::string("/nonexistent") : dir.path();
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Records would pile up in the logger's backlog, which reads as a leak to the fuzzer.
    Vesk::Logger::Instance().SetLevel(Vesk::kFatal);
    std::string config = Dir() + "/" + Vesk::VeskConfiguration::kFileName;
    Write(config, data, size);
    Vesk::VeskConfiguration& configuration = Vesk::VeskConfiguration::Instance();
    if (configuration.Load(config) && !configuration.Load(config)) {
        abort();  // a file the daemon wrote itself must load again
    }

    std::string package(reinterpret_cast<const char*>(data), size);
    std::string name = Vesk::HostFileName(package, Vesk::START_LINK_EXTENSION);
    if (!name.empty() && (name == "." || name == ".." || name.find('/') != std::string::npos ||
                          name.find('\0') != std::string::npos)) {
        abort();  // a start link that is its directory, the parent or below another entry
    }
    if (Vesk::LoggedName(package).find('\n') != std::string::npos) {
        abort();
    }

    std::string about = Dir() + "/" + Vesk::AboutInfo::kFileName;
    Write(about, data, size);
    Vesk::AboutInfo info;
    for (const char* key :
         {Vesk::ABOUT_KEY_ANDROID, Vesk::ABOUT_KEY_ENVIRONMENT, Vesk::ABOUT_KEY_ISSUE}) {
        info.Lookup(about, key);
    }
    return 0;
}
