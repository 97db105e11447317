#pragma once
// Whether accounts other than the user could have written a file or a folder. The settings folder
// and the ".env" file decide what the program reads and where the CRM sign-in sends its code, so
// both are used only when no other account on the machine could have put them in place.

#include <sys/stat.h>
#include <sys/types.h>

namespace kiv {

// Whether an account other than `user` may write through the group `gid`: the group's member
// list names one, or one has it as its primary group. root counts as no other account here, as it
// may write anywhere anyway. Nothing is kept between calls: a group may change at any time. When
// the account database cannot be read, the group counts as shared.
bool group_shared_with_others(gid_t gid, uid_t user);

// Whether accounts other than `user` may write to the file or folder `st`: through the write
// permission of all others, or through that of its group when another account is in the group.
bool others_may_write(const struct stat& st, uid_t user);

// Whether `st` belongs to an account other than `user` and root. Its owner may write to it (and
// give it any mode) whatever its mode says now.
bool owned_by_another_account(const struct stat& st, uid_t user);

}  // namespace kiv
