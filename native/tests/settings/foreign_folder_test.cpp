// A settings folder that is not a folder of the user's own (another account's, a file, a FIFO, a
// link to anything but one of the user's folders) is never used: the settings read as the
// defaults, nothing in it is read (the key file included) or written, and every save answers why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "main/settings_commands.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using State = secret::MasterKeyStore::State;

constexpr uid_t kOtherAccount = 65534;
constexpr const char* kKey = "gsk_live_0123456789abcdef";

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_uid;
}

class ForeignSettingsFolderTest : public SettingsTest {
 protected:
  // What every save answers, and the start-up line, for the settings folder with `reason`.
  std::string refusal(const char* reason) const {
    return config::kTextSettingsFolder + settings_dir().string() + reason;
  }
  std::string notice(const char* reason) const {
    return config::kTextSettingsFolderNoticePrefix + refusal(reason) +
           config::kTextSettingsFolderNoticeSuffix;
  }

  // Every way a setting is saved answers `error`; the saves print nothing on standard error.
  void expect_every_save_fails_with(const std::string& error) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto error_of = [](const auto& result) {
      return result.ok() ? std::string("(saved)") : result.error();
    };
    const std::vector<std::pair<const char*, std::function<std::string()>>> saves = {
        {"save_config",
         [&] { return error_of(config::save_config(m_app, config::default_config())); }},
        {"save_custom_prompt", [&] { return error_of(config::save_custom_prompt(m_app, "mine")); }},
        {"save_rag_enabled", [&] { return error_of(config::save_rag_enabled(m_app, true)); }},
        {"save_api_key command", [&] { return error_of(settings::save_api_key(m_app, kKey)); }},
        {"config_path", [&] { return error_of(config::config_path(m_app)); }},
    };
    std::vector<std::string> answers;
    for (const auto& entry : saves) answers.push_back(entry.second());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (std::size_t i = 0; i < saves.size(); ++i) EXPECT_EQ(answers[i], error) << saves[i].first;
  }
};

// The folder was the user's once, with a prompt and a key sealed under the key file; now another
// account owns it (a copy from elsewhere, a home shared between accounts).
TEST_F(ForeignSettingsFolderTest, AnotherAccountsFolderIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  m_keyring->set_state(State::kUnavailable);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config::save_custom_prompt(m_app, "their prompt").ok());
  ASSERT_EQ(config::load_config(m_app).groq_api_key, kKey);
  const fs::path key_file = settings_dir() / secret::kKeyFileName;
  const std::string config_before = read_config();
  const std::string key_before = read_file(key_file);
  const auto names_before = names_in(settings_dir());
  for (const fs::path& path : {settings_dir(), config_file(), key_file}) {
    ASSERT_EQ(::chown(path.c_str(), kOtherAccount, kOtherAccount), 0) << path;
  }
  ASSERT_EQ(::chmod(settings_dir().c_str(), 0755), 0);

  EXPECT_EQ(config::load_config(m_app), config::default_config());
  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));
  EXPECT_EQ(config::settings_folder_notice(m_app), notice(config::kTextFolderOfAnother));
  expect_every_save_fails_with(refusal(config::kTextFolderOfAnother));

  // Nothing of theirs was changed, not even the folder's mode.
  EXPECT_EQ(read_config(), config_before);
  EXPECT_EQ(read_file(key_file), key_before);
  EXPECT_EQ(names_in(settings_dir()), names_before);
  EXPECT_EQ(owner_of(config_file()), kOtherAccount);
  EXPECT_EQ(file_mode(settings_dir()), 0755u);

  // Given back to the user, the folder is used again as it was.
  for (const fs::path& path : {settings_dir(), config_file(), key_file}) {
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0) << path;
  }
  EXPECT_EQ(config::settings_folder_notice(m_app), std::nullopt);
  EXPECT_EQ(config::load_config(m_app).custom_prompt, "their prompt");
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
}

// Whatever else has the folder's name is left as it is, and the reason names what it is.
TEST_F(ForeignSettingsFolderTest, WhatIsNoFolderOfTheUsersOwnIsNotUsed) {
  const fs::path elsewhere = m_root.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"a regular file", [&] { write_bytes(settings_dir(), R"({"custom_prompt": "file"})"); },
       config::kTextNotAFolder, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings_dir().c_str(), 0600), 0); },
       config::kTextNotAFolder, false},
      {"a link to a regular file",
       [&] {
         write_bytes(elsewhere / "file", "{}");
         fs::create_symlink(elsewhere / "file", settings_dir());
       },
       config::kTextNotAFolder, false},
      {"a link that leads nowhere",
       [&] { fs::create_symlink(elsewhere / "missing", settings_dir()); }, config::kTextNotAFolder,
       false},
      {"a link to a folder of another account",
       [&] {
         write_bytes(elsewhere / "theirs" / "config.json", R"({"custom_prompt": "theirs"})");
         ASSERT_EQ(::chown((elsewhere / "theirs").c_str(), kOtherAccount, kOtherAccount), 0);
         fs::create_symlink(elsewhere / "theirs", settings_dir());
       },
       config::kTextFolderOfAnother, true},
  };
  fs::create_directories(settings_dir().parent_path());
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      ++skipped;
      continue;
    }
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::remove(settings_dir());
    c.make();
    const auto type_before = fs::symlink_status(settings_dir()).type();
    const auto names_before = names_in(settings_dir().parent_path());

    EXPECT_EQ(config::load_config(m_app), config::default_config());
    EXPECT_EQ(config::get_crm_provider(m_app), std::nullopt);
    EXPECT_EQ(config::settings_folder_notice(m_app), notice(c.reason));
    expect_every_save_fails_with(refusal(c.reason));

    EXPECT_EQ(fs::symlink_status(settings_dir()).type(), type_before);
    EXPECT_EQ(names_in(settings_dir().parent_path()), names_before);
    if (fs::exists(elsewhere / "theirs")) {
      EXPECT_EQ(names_in(elsewhere / "theirs"), std::vector<std::string>{"config.json"});
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a folder of another account";
}

}  // namespace
}  // namespace kiv::testing
