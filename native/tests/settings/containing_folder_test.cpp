// The folder that holds the settings folder decides who can put a folder in its place. One that
// belongs to another account, or that other accounts can write to without a sticky bit, is
// refused outright; in a sticky folder only a settings folder entry of the user's own is used. A
// link at the settings folder's name is held to the same rules at the place it leads to.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "main/settings_commands.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherAccount = 65534;
constexpr const char* kKey = "gsk_live_0123456789abcdef";
constexpr const char* kUsersPrompt = R"({"custom_prompt": "mine"})";
constexpr const char* kTheirPrompt = R"({"custom_prompt": "theirs", "salesforce_client_id": "x"})";

class ContainingFolderTest : public SettingsTest {
 protected:
  fs::path home() const { return settings_dir().parent_path(); }

  std::string refusal(const char* reason) const {
    return config::kTextSettingsFolder + settings_dir().string() + reason;
  }
  std::string notice(const char* reason) const {
    return config::kTextSettingsFolderNoticePrefix + refusal(reason) +
           config::kTextSettingsFolderNoticeSuffix;
  }

  // The settings read as the defaults, start-up names `reason`, and every way a setting is saved
  // answers it without a word on standard error.
  void expect_refused(const char* reason) {
    EXPECT_EQ(config::load_config(m_app), config::default_config());
    EXPECT_EQ(config::get_salesforce_client_id(m_app), std::nullopt);
    EXPECT_EQ(config::settings_folder_notice(m_app), notice(reason));
    const auto error_of = [](const auto& result) {
      return result.ok() ? std::string("(saved)") : result.error();
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"save_config", error_of(config::save_config(m_app, config::default_config()))},
        {"save_custom_prompt", error_of(config::save_custom_prompt(m_app, "saved"))},
        {"save_rag_enabled", error_of(config::save_rag_enabled(m_app, true))},
        {"save_api_key command", error_of(settings::save_api_key(m_app, kKey))},
        {"config_path", error_of(config::config_path(m_app))},
    };
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const auto& [what, answer] : answers) EXPECT_EQ(answer, refusal(reason)) << what;
  }

  // The settings in place read back (`prompt`, or nothing), and a save is read back too.
  void expect_usable(const std::optional<std::string>& prompt) {
    EXPECT_EQ(config::settings_folder_notice(m_app), std::nullopt);
    EXPECT_EQ(config::load_config(m_app).custom_prompt, prompt);
    const Status saved = config::save_custom_prompt(m_app, "saved");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(config::load_config(m_app).custom_prompt, "saved");
  }
};

// Another account that owns the config home links the settings folder's name to a folder of
// root's that all may write to (as /tmp is) and puts its own settings there. That the link
// leads to a folder of root's does not make it the user's doing.
TEST_F(ContainingFolderTest, AnotherAccountsLinkFromItsFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the config home to another account needs root";
  const fs::path shared = m_root.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_bytes(shared / "config.json", kTheirPrompt);
  ASSERT_EQ(::chown((shared / "config.json").c_str(), kOtherAccount, kOtherAccount), 0);
  fs::create_directories(home());
  fs::create_symlink(shared, settings_dir());
  ASSERT_EQ(::lchown(settings_dir().c_str(), kOtherAccount, kOtherAccount), 0);
  ASSERT_EQ(::chown(home().c_str(), kOtherAccount, kOtherAccount), 0);
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);

  expect_refused(config::kTextInFolderOfAnother);

  EXPECT_EQ(names_in(home()), std::vector<std::string>{"kiv.system"});
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"config.json"});
  EXPECT_EQ(read_file(shared / "config.json"), kTheirPrompt);
  EXPECT_EQ(file_mode(home()), 0755u);
}

// The config home's owner, mode and group against what is at the settings folder's name.
TEST_F(ContainingFolderTest, TheConfigHomeDecidesWhetherTheSettingsFolderIsUsed) {
  enum class Entry {
    kNone,            // no settings folder yet
    kOwnFolder,       // the user's folder with the user's prompt
    kOthersLinkHome,  // a link of another account to a private folder of the user's
  };
  enum class Group { kAsCreated, kWithAnotherMember, kOfNobodyElse };
  struct Case {
    const char* what;
    mode_t mode;
    Group group;
    bool other_owner;
    Entry entry;
    const char* refused;  // nullptr: the settings are used
  };
  const std::vector<Case> cases = {
      {"0700, the user's own folder", 0700, Group::kAsCreated, false, Entry::kOwnFolder, nullptr},
      {"0777 without the sticky bit", 0777, Group::kAsCreated, false, Entry::kOwnFolder,
       config::kTextInFolderOthersWrite},
      {"0777 without the sticky bit, nothing made yet", 0777, Group::kAsCreated, false,
       Entry::kNone, config::kTextInFolderOthersWrite},
      {"01777, the user's own folder", 01777, Group::kAsCreated, false, Entry::kOwnFolder, nullptr},
      {"01777, nothing made yet", 01777, Group::kAsCreated, false, Entry::kNone, nullptr},
      {"01777, a link of another account", 01777, Group::kAsCreated, false, Entry::kOthersLinkHome,
       config::kTextFolderOfAnother},
      {"0775 with a group that has another member", 0775, Group::kWithAnotherMember, false,
       Entry::kOwnFolder, config::kTextInFolderOthersWrite},
      {"0770 with a group of the user's alone", 0770, Group::kOfNobodyElse, false,
       Entry::kOwnFolder, nullptr},
      {"0755 of another account", 0755, Group::kAsCreated, true, Entry::kOwnFolder,
       config::kTextInFolderOfAnother},
  };
  const bool root = ::geteuid() == 0;
  const std::optional<gid_t> shared_group = root ? group_with_another_member() : std::nullopt;
  const std::optional<gid_t> private_group = root ? group_of_nobody_else() : std::nullopt;
  const fs::path mine = m_root.path() / "mine";
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<gid_t> gid = static_cast<gid_t>(-1);  // chown leaves the group
    if (c.group == Group::kWithAnotherMember) gid = shared_group;
    if (c.group == Group::kOfNobodyElse) gid = private_group;
    const bool needs_root =
        c.group != Group::kAsCreated || c.other_owner || c.entry == Entry::kOthersLinkHome;
    if ((needs_root && !root) || !gid) {
      ++skipped;
      continue;
    }
    fs::remove_all(home());
    fs::remove_all(mine);
    fs::create_directories(home());
    if (c.entry == Entry::kOwnFolder) write_config(kUsersPrompt);
    if (c.entry == Entry::kOthersLinkHome) {
      write_bytes(mine / "config.json", kUsersPrompt);
      fs::create_symlink(mine, settings_dir());
      ASSERT_EQ(::lchown(settings_dir().c_str(), kOtherAccount, kOtherAccount), 0);
    }
    const uid_t owner = c.other_owner ? kOtherAccount : static_cast<uid_t>(-1);
    ASSERT_EQ(::chown(home().c_str(), owner, *gid), 0);
    ASSERT_EQ(::chmod(home().c_str(), c.mode), 0);
    const auto names_before = names_in(home());

    if (c.refused != nullptr) {
      expect_refused(c.refused);
      // Nothing was made or changed in the refused folder, nor in the user's folder there.
      EXPECT_EQ(names_in(home()), names_before);
      if (c.entry == Entry::kOwnFolder) {
        EXPECT_EQ(read_config(), kUsersPrompt);
      }
      if (c.entry == Entry::kOthersLinkHome) {
        EXPECT_EQ(read_file(mine / "config.json"), kUsersPrompt);
      }
    } else {
      expect_usable(c.entry == Entry::kNone ? std::nullopt : std::optional<std::string>("mine"));
      EXPECT_EQ(file_mode(settings_dir()), 0700u);
    }
    EXPECT_EQ(file_mode(home()), static_cast<unsigned>(c.mode));
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need root or a group this machine lacks";
}

// A link of the user's own at the settings folder's name, in a private config home, to a folder
// of the user's own: where that folder lies decides, as the config home does for a real folder.
TEST_F(ContainingFolderTest, ALinkIsHeldToTheRulesWhereItLeads) {
  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner;
    const char* refused;  // nullptr: the settings are used
  };
  const std::vector<Case> cases = {
      {"a private folder", 0700, false, nullptr},
      {"a folder others can write to", 0777, false, config::kTextInFolderOthersWrite},
      {"a sticky folder others can write to", 01777, false, nullptr},
      {"a folder of another account", 0755, true, config::kTextInFolderOfAnother},
  };
  const fs::path place = m_root.path() / "place";
  const fs::path target = place / "mine";
  fs::create_directories(home());
  fs::create_symlink(target, settings_dir());
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::geteuid() != 0) {
      ++skipped;
      continue;
    }
    fs::remove_all(place);
    write_bytes(target / "config.json", kUsersPrompt);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(place.c_str(), kOtherAccount, kOtherAccount), 0);
    }
    ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);

    if (c.refused != nullptr) {
      expect_refused(c.refused);
      EXPECT_EQ(names_in(target), std::vector<std::string>{"config.json"});
      EXPECT_EQ(read_file(target / "config.json"), kUsersPrompt);
    } else {
      expect_usable("mine");
    }
    EXPECT_TRUE(fs::is_symlink(settings_dir()));
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a folder of another account";
}

// Another account that may write to the config home swaps the user's settings folder with one of
// its own, back and forth, while the user's settings are read: none of its settings get through.
TEST_F(ContainingFolderTest, AFolderSwappedInByAnotherAccountIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  constexpr int kReads = 3000;
  const fs::path theirs = home() / "theirs";
  write_config(kUsersPrompt);
  write_bytes(theirs / "config.json", kTheirPrompt);
  for (const fs::path& path : {theirs, theirs / "config.json"}) {
    ASSERT_EQ(::chown(path.c_str(), kOtherAccount, kOtherAccount), 0);
  }
  // The other account must reach the config home to swap in it.
  ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home().c_str(), 0777), 0);

  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(started[0]);
    // Ends on its own should this process never stop it.
    ::alarm(60);
    char outcome = 'n';
    if (::setgroups(0, nullptr) == 0 && ::setgid(kOtherAccount) == 0 &&
        ::setuid(kOtherAccount) == 0) {
      for (bool first = true;; first = false) {
        const int swapped = ::renameat2(AT_FDCWD, settings_dir().c_str(), AT_FDCWD, theirs.c_str(),
                                        RENAME_EXCHANGE);
        if (swapped != 0) break;
        if (first) {
          outcome = 'y';
          (void)::write(started[1], &outcome, 1);
        }
      }
      outcome = 'f';
    }
    (void)::write(started[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(started[1]);
  char outcome = 0;
  const bool swapping = ::read(started[0], &outcome, 1) == 1 && outcome == 'y';
  ::close(started[0]);

  int theirs_read = 0;
  for (int i = 0; swapping && i < kReads; ++i) {
    if (config::load_config(m_app, config::SealedKey::kLeave).custom_prompt == "theirs") {
      ++theirs_read;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(swapping) << "the other account could not swap the folders";
  EXPECT_EQ(theirs_read, 0) << "of " << kReads << " reads";
}

}  // namespace
}  // namespace kiv::testing
