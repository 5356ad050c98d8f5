// Login accounts by the account database and /etc/login.defs.
#include "servicehost/LoginAccount.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace Vesk {

namespace {

constexpr uid_t kNone = static_cast<uid_t>(-1);

// The range of login accounts' ids that /etc/login.defs gives ("UID_MIN 1000"), the defaults for
// what it does not say.
void LoginRange(uid_t* min, uid_t* max) {
    *min = kDefaultLoginUidMin;
    *max = kDefaultLoginUidMax;
    std::ifstream defs(LOGIN_DEFS);
    std::string line;
    while (std::getline(defs, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        if (!(words >> key >> value) ||
            value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) {
            continue;
        }
        if (key == "UID_MIN") {
            *min = static_cast<uid_t>(std::atol(value.c_str()));
        } else if (key == "UID_MAX") {
            *max = static_cast<uid_t>(std::atol(value.c_str()));
        }
    }
}

// Whether a person can log in with shell (an empty one is /bin/sh).
bool LoginShell(const char* shell) {
    std::string path = shell != nullptr ? shell : "";
    std::string name = path.substr(path.rfind('/') + 1);
    return name != "nologin" && name != "false";
}

}  // namespace

bool FindLoginAccount(uid_t uid, gid_t gid, LoginAccount* found) {
    uid_t min = 0;
    uid_t max = 0;
    LoginRange(&min, &max);
    // The group's members, copied before the walk of the accounts (getgrgid's entry is static).
    struct group* entry = gid != static_cast<gid_t>(kNone) ? getgrgid(gid) : nullptr;
    std::vector<std::string> names;
    if (entry != nullptr) {
        for (char** member = entry->gr_mem; member != nullptr && *member; ++member) {
            names.push_back(*member);
        }
    }
    bool any = false;
    setpwent();
    while (struct passwd* account = getpwent()) {
        if (account->pw_uid < min || account->pw_uid > max || !LoginShell(account->pw_shell)) {
            continue;
        }
        bool inGroup = false;
        if (gid != static_cast<gid_t>(kNone)) {
            inGroup = account->pw_uid == gid || account->pw_gid == gid;
            for (const std::string& name : names) {
                inGroup = inGroup || name == account->pw_name;
            }
        }
        if ((uid != kNone && account->pw_uid == uid) || inGroup) {
            *found = LoginAccount{account->pw_name, account->pw_uid};
            any = true;
            break;
        }
    }
    endpwent();
    return any;
}

}  // namespace Vesk
