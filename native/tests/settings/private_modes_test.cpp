// The settings folder, config.json and the key file are the user's alone once the application has
// used them, whatever modes an older version, a copy or the umask left them with; links in their
// place are neither followed nor changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/base64.h"
#include "core/config.h"
#include "main/settings_commands.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using config::Config;
using State = secret::MasterKeyStore::State;

constexpr const char* kKey = "gsk_live_0123456789abcdef";

unsigned link_mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Without a keyring the key file holds the master key, so a save opens and writes it.
class PrivateSettingsTest : public SettingsTest {
 protected:
  PrivateSettingsTest() { m_keyring->set_state(State::kUnavailable); }
  fs::path key_file() const { return settings_dir() / secret::kKeyFileName; }
  // Saves the API key with the notice that the key file stands in kept off the test's output.
  Result<Json> save_key(const std::string& key) {
    ::testing::internal::CaptureStderr();
    auto saved = settings::save_api_key(m_app, key);
    ::testing::internal::GetCapturedStderr();
    return saved;
  }
};

TEST_F(PrivateSettingsTest, LeftoversOpenToOthersBecomeTheUsersAloneWhenUsed) {
  const std::string master = base64_encode(std::string(secret::kMasterKeyBytes, 'm'));
  write_config("{}");
  write_bytes(key_file(), master);
  ::chmod(config_file().c_str(), 0644);
  ::chmod(key_file().c_str(), 0644);
  ::chmod(settings_dir().c_str(), 0755);

  // A read already closes the folder; it writes nothing.
  EXPECT_EQ(config::load_config(m_app), Config{});
  EXPECT_EQ(file_mode(settings_dir()), 0700u);
  EXPECT_EQ(file_mode(config_file()), 0644u);

  ::chmod(settings_dir().c_str(), 0755);
  ASSERT_TRUE(save_key(kKey).ok());
  EXPECT_EQ(file_mode(settings_dir()), 0700u);
  EXPECT_EQ(file_mode(config_file()), 0600u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  EXPECT_EQ(read_file(key_file()), master) << "the existing key was used, not replaced";
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));

  // Reading the key back opens the key file, and that alone makes it private again.
  ::chmod(key_file().c_str(), 0644);
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
  EXPECT_EQ(file_mode(key_file()), 0600u);
}

TEST_F(PrivateSettingsTest, LinksInPlaceOfTheFolderOrTheKeyFileAreNeitherFollowedNorChanged) {
  const fs::path elsewhere = m_root.path() / "elsewhere";
  const std::string master = base64_encode(std::string(secret::kMasterKeyBytes, 'm'));

  // The settings folder is a link the user made to a folder of theirs: it is used, and the
  // folder it points at keeps its mode.
  fs::create_directories(elsewhere / "settings");
  ::chmod((elsewhere / "settings").c_str(), 0755);
  fs::create_directories(settings_dir().parent_path());
  fs::create_symlink(elsewhere / "settings", settings_dir());
  ASSERT_TRUE(config::save_crm_provider(m_app, "ZOHO").ok());
  EXPECT_EQ(config::get_crm_provider(m_app), "ZOHO");
  EXPECT_EQ(file_mode(elsewhere / "settings"), 0755u);
  EXPECT_TRUE(fs::is_symlink(settings_dir()));

  // A key file that is a link is refused: the key is not saved, and the file it points at keeps
  // its bytes and its mode.
  write_bytes(elsewhere / "key", master);
  ::chmod((elsewhere / "key").c_str(), 0644);
  fs::create_symlink(elsewhere / "key", key_file());
  const auto saved = save_key(kKey);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "The API key could not be protected: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(key_file()));
  EXPECT_EQ(read_file(elsewhere / "key"), master);
  EXPECT_EQ(file_mode(elsewhere / "key"), 0644u);
  EXPECT_EQ(link_mode(key_file()), 0777u);
}

}  // namespace
}  // namespace kiv::testing
