#include "base/account_write.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

// The reentrant account look-ups start with this much room and double it up to the maximum
// while an entry (a group with many members, say) does not fit.
constexpr std::size_t kAccountBufferBytes = 4096;
constexpr std::size_t kMaxAccountBufferBytes = 1u << 24;

// The walk over every account (setpwent, getpwent_r, endpwent) keeps one position for the whole
// process, so two walks must not run at once.
std::mutex g_account_walk_mutex;

// Calls `look_up(buffer, size)` with a buffer that grows while the answer does not fit (ERANGE),
// as the reentrant account look-ups need; answers the last call's result.
template <class F>
int with_account_buffer(F&& look_up) {
  std::vector<char> buffer(kAccountBufferBytes);
  for (;;) {
    const int rc = look_up(buffer.data(), buffer.size());
    if (rc != ERANGE || buffer.size() >= kMaxAccountBufferBytes) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// The account named `name`, if there is one.
std::optional<uid_t> uid_of_account(const std::string& name) {
  std::optional<uid_t> uid;
  with_account_buffer([&](char* buffer, std::size_t size) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer, size, &found);
    if (rc == 0 && found != nullptr) uid = found->pw_uid;
    return rc;
  });
  return uid;
}

}  // namespace

bool group_shared_with_others(gid_t gid, uid_t user) {
  const auto other = [user](uid_t uid) { return uid != user && uid != 0; };
  std::vector<std::string> members;
  const int group_rc = with_account_buffer([&](char* buffer, std::size_t size) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrgid_r(gid, &entry, buffer, size, &found);
    if (rc == 0 && found != nullptr) {
      members.clear();
      for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        members.emplace_back(*member);
      }
    }
    return rc;
  });
  if (group_rc != 0) return true;
  for (const std::string& name : members) {
    const auto uid = uid_of_account(name);
    if (!uid || other(*uid)) return true;
  }

  std::lock_guard<std::mutex> lock(g_account_walk_mutex);
  ::setpwent();
  bool shared = false;
  for (;;) {
    bool primary = false;
    const int rc = with_account_buffer([&](char* buffer, std::size_t size) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      const int walked = ::getpwent_r(&entry, buffer, size, &found);
      if (walked == 0 && found != nullptr) primary = found->pw_gid == gid && other(found->pw_uid);
      return walked;
    });
    // ENOENT ends the walk; any other failure leaves the question open, so the group is shared.
    if (rc != 0) {
      shared = rc != ENOENT;
      break;
    }
    if (primary) {
      shared = true;
      break;
    }
  }
  ::endpwent();
  return shared;
}

bool others_may_write(const struct stat& st, uid_t user) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && group_shared_with_others(st.st_gid, user);
}

bool owned_by_another_account(const struct stat& st, uid_t user) {
  return st.st_uid != user && st.st_uid != 0;
}

}  // namespace kiv
