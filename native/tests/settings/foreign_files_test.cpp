// In the user's own settings folder, files that another account put there while the folder was
// still open to it are never used: its config.json is not read and the next save sets it aside;
// its master.key never seals or opens a key and is set aside for a key of the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "main/settings_commands.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using State = secret::MasterKeyStore::State;

constexpr uid_t kOtherAccount = 65534;
constexpr const char* kTheirSettings =
    R"({"custom_prompt": "theirs", "salesforce_client_id": "their-client"})";

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_uid;
}

// The entries of `dir` whose names start with `prefix`.
std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

using ForeignFilesTest = SettingsTest;

TEST_F(ForeignFilesTest, AConfigFileOfAnotherAccountIsNotReadAndTheNextSaveSetsItAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path outside = m_root.path() / "outside.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool link;  // whether config.json is a link, which is set aside itself
  };
  const std::vector<Case> cases = {
      {"a file of another account",
       [&] {
         write_config(kTheirSettings);
         ASSERT_EQ(::chown(config_file().c_str(), kOtherAccount, kOtherAccount), 0);
       },
       false},
      {"a link of another account to a file of the user's",
       [&] {
         write_bytes(outside, kTheirSettings);
         fs::create_symlink(outside, config_file());
         ASSERT_EQ(::lchown(config_file().c_str(), kOtherAccount, kOtherAccount), 0);
       },
       true},
      {"a link of the user's to a file of another account",
       [&] {
         write_bytes(outside, kTheirSettings);
         ASSERT_EQ(::chown(outside.c_str(), kOtherAccount, kOtherAccount), 0);
         fs::create_symlink(outside, config_file());
       },
       true},
  };
  const std::string expected_notice = std::string(config::kTextForeignConfigNoticePrefix) +
                                      settings_dir().string() +
                                      config::kTextForeignConfigNoticeSuffix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(settings_dir());
    fs::remove(outside);
    fs::create_directories(settings_dir());
    // Left open to others by an older version; the program closes it on first use.
    ASSERT_EQ(::chmod(settings_dir().c_str(), 0777), 0);
    c.make();

    EXPECT_EQ(config::load_config(m_app), config::default_config());
    EXPECT_EQ(config::get_salesforce_client_id(m_app), std::nullopt);
    EXPECT_EQ(config::settings_folder_notice(m_app), expected_notice);

    ::testing::internal::CaptureStderr();
    const Status saved = config::save_custom_prompt(m_app, "mine");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto aside = entries_starting(settings_dir(), "config.json.rejected-");
    EXPECT_EQ(aside.size(), 1u);
    if (aside.size() != 1u) continue;
    EXPECT_EQ(err, "Config: config.json belongs to another account and was set aside as " +
                       aside[0].filename().string() + "\n");
    // What was there is kept as it was, a link as the link; nothing outside was written.
    EXPECT_EQ(fs::is_symlink(aside[0]), c.link);
    EXPECT_EQ(read_file(aside[0]), kTheirSettings);
    if (c.link) {
      EXPECT_EQ(read_file(outside), kTheirSettings);
    }

    // The new file is the user's, in the folder itself, and holds only the user's settings.
    EXPECT_FALSE(fs::is_symlink(config_file()));
    EXPECT_EQ(owner_of(config_file()), ::geteuid());
    EXPECT_EQ(file_mode(config_file()), 0600u);
    EXPECT_EQ(config::load_config(m_app).custom_prompt, "mine");
    EXPECT_EQ(config::get_salesforce_client_id(m_app), std::nullopt);
    EXPECT_EQ(config::settings_folder_notice(m_app), std::nullopt);
    EXPECT_EQ(file_mode(settings_dir()), 0700u);
  }
}

// Without a keyring the key file holds the master key. One of another account (who then knows
// the key) neither opens a key sealed under it nor seals a new one: it is set aside and a key of
// the user's own takes its place.
TEST_F(ForeignFilesTest, AKeyFileOfAnotherAccountIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  m_keyring->set_state(State::kUnavailable);
  const std::string planted = base64_encode(std::string(secret::kMasterKeyBytes, 'p'));
  const fs::path key_file = settings_dir() / secret::kKeyFileName;

  // A key sealed under that key file, as the other account could make one.
  const fs::path scratch = m_root.path() / "scratch";
  write_bytes(scratch / secret::kKeyFileName, planted);
  // The notice that the key file stands in is printed here, so the save below says only its own.
  secret::reset_fallback_notice();
  ::testing::internal::CaptureStderr();
  auto sealed = secret::key_protector_for(m_app.env, scratch).protect("gsk_their_key");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  write_config(R"({"groq_api_key": ")" + sealed.value() + R"("})");
  write_bytes(key_file, planted);
  ASSERT_EQ(::chown(key_file.c_str(), kOtherAccount, kOtherAccount), 0);

  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));

  ::testing::internal::CaptureStderr();
  const auto saved = settings::save_api_key(m_app, "gsk_users_key");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto aside = entries_starting(settings_dir(), "master.key.rejected-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(err, "Config: master.key does not hold a usable key and was set aside as " +
                     aside[0].filename().string() + "; a new key takes its place\n");
  EXPECT_EQ(read_file(aside[0]), planted);
  EXPECT_EQ(owner_of(aside[0]), kOtherAccount);

  EXPECT_EQ(owner_of(key_file), ::geteuid());
  EXPECT_EQ(file_mode(key_file), 0600u);
  EXPECT_NE(read_file(key_file), planted);
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_users_key"));
  EXPECT_EQ(read_config().find("gsk_users_key"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testing
