// Two small stores of the system daemon: the about information (version texts of the about
// dialog, read from "about.txt" in the host root) and the link-address registry (service name
// to link address, filled by the container-link operation).
//
// Threads: no lock; both are members of the daemon's service object and used only on its main
// thread, one call at a time.
// Ownership: plain values owned by the service object; results are copies.
// Waits: AboutInfo reads at most kMaxFileSize bytes of a regular file, and only while its
// cache is empty; LinkRegistry does no I/O.
#ifndef VESK_DAEMON_ABOUTREGISTRY_H
#define VESK_DAEMON_ABOUTREGISTRY_H

#include <map>
#include <string>

namespace Vesk {

// About keys, with their colons; the window process asks for them.
constexpr const char ABOUT_KEY_ANDROID[] = "android:";
constexpr const char ABOUT_KEY_ENVIRONMENT[] = "environment:";
constexpr const char ABOUT_KEY_ISSUE[] = "issue:";

// The about file: lines "<key><value>" (key first on the line, exact bytes); the value is the
// rest of the line as it stands, a carriage return included. Other lines are ignored, and of
// two lines with one key the later wins. Once a value is cached the file is not read again.
class AboutInfo {
public:
    static constexpr long kMaxFileSize = 1048576;
    static constexpr const char* kFileName = "about.txt";

    // The key's value, or "" (with a warning when the key is not cached). While nothing is
    // cached it first reads the file at path.
    std::string Lookup(const std::string& path, const std::string& key);

private:
    void ReadFile(const std::string& path);

    std::map<std::string, std::string> m_values;
};

// Service name to link address. Starts empty; SetContainerLink creates the Android-side
// entries, Set only changes entries that exist.
class LinkRegistry {
public:
    // Service names and ports that SetContainerLink points at the container.
    static constexpr unsigned int kApplicationManagerPort = 30001;
    static constexpr unsigned int kInputPort = 30007;
    static constexpr unsigned int kFileServicePort = 30038;

    // The address of a name, or "".
    std::string Get(const std::string& name) const;
    // Changes the address of a registered name; an unknown name is ignored.
    void Set(const std::string& name, const std::string& address);
    // "Tcpip:<ip>:<port>" for each Android-side service; ip is used as given.
    void SetContainerLink(const std::string& ip);

private:
    std::map<std::string, std::string> m_paths;
};

}  // namespace Vesk

#endif  // VESK_DAEMON_ABOUTREGISTRY_H
