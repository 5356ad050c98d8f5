// The host's login accounts: the accounts a person can log in as, by the account database and
// the range of ids /etc/login.defs gives them.
//
// Threads: read the account database with getpwent, which shares its place in the database with
// every other getpwent of the process: call from one thread (Vesk_init's main thread at its
// start). Waits: none beyond the reads of the database.
#ifndef VESK_SERVICEHOST_LOGINACCOUNT_H
#define VESK_SERVICEHOST_LOGINACCOUNT_H

#include <sys/types.h>

#include <string>

namespace Vesk {

struct LoginAccount {
    std::string name;
    uid_t uid;
};

// The file that gives the range of login accounts' ids (UID_MIN, UID_MAX), and the range when it
// does not say.
constexpr const char LOGIN_DEFS[] = "/etc/login.defs";
constexpr uid_t kDefaultLoginUidMin = 1000;
constexpr uid_t kDefaultLoginUidMax = 60000;

// The first login account (an id from UID_MIN to UID_MAX, and a shell one can log in with: not
// nologin or false) that user id uid is, or that is of group gid (gid is its user id, as a system
// user's group is numbered, its primary group, or a group it is a member of); -1 for either
// leaves it out. False when there is none.
bool FindLoginAccount(uid_t uid, gid_t gid, LoginAccount* found);

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_LOGINACCOUNT_H
