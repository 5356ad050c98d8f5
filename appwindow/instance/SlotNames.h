// The input-method socket names of a window's slot, held by the window from its start until its
// input-method services serve there.
//
// A window keeps every name of its slot or gives the slot up: Hold puts a socket of this process
// at each path as every server does (BindServerSocket: bound under a fresh name, renamed over
// the path), so a name another user puts in the shared folder, even the instant one goes, cannot
// take it; only a name this user may not remove fails the hold, and the window ends before it
// registers, which gives the slot up. The held
// sockets do not listen: a connect meets a refusal, as at a free path. Release closes them; the
// input-method services then bind in their place (a socket of this process's user is replaced
// without a word).
//
// Threads: one owner, no lock. Ownership: the descriptors are the object's; the socket files
// stay (as every server's do) until the next bind replaces them. Waits: none.
#ifndef VESK_APPWINDOW_INSTANCE_SLOTNAMES_H
#define VESK_APPWINDOW_INSTANCE_SLOTNAMES_H

#include <string>
#include <vector>

namespace Vesk {

class SlotNames {
public:
    SlotNames() = default;
    SlotNames(const SlotNames&) = delete;
    SlotNames& operator=(const SlotNames&) = delete;
    ~SlotNames() { Release(); }

    // The socket paths of the slot's input-method services, in the socket folder.
    static std::vector<std::string> InputMethodPaths(int slot);

    // Holds each path. 0; -1 when one holds a name this user may not remove, or cannot be bound
    // (the record names the path and what holds it, kind and owner), nothing held then.
    int Hold(const std::vector<std::string>& paths);
    void Release();

private:
    std::vector<int> m_fds;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_SLOTNAMES_H
