// The keyring daemon gone while the application runs: the API key stored under the Secret
// Service's master key is never lost and never written in clear, through saves and reads of other
// settings while the keyring is away, and reads back once the keyring is there again. The test
// runs a private D-Bus session and a gnome-keyring of its own, so it can kill the keyring by pid
// without touching anyone else's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/secret_store.h"
#include "main/settings_commands.h"
#include "private_session.h"
#include "support/test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "gsk_live_keyring_loss_0123456789";

// Every file under `dir` that holds `needle`, by path.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

std::string stored_key(const fs::path& config_file) {
  const Json record = Json::parse(read_file(config_file));
  return record.value("groq_api_key", std::string());
}

TEST(KeyringLossTest, TheKeySurvivesTheKeyringGoingAwayAndComingBack) {
  TempDir services;
  PrivateSession session(services.path());
  if (session.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  ScopedProcessEnv bus_variable("DBUS_SESSION_BUS_ADDRESS", session.address());
  ASSERT_TRUE(session.start_keyring()) << "gnome-keyring-daemon could not be started";

  TempDir root;
  App app = make_test_app(root.path());
  app.env.set("DBUS_SESSION_BUS_ADDRESS", session.address());
  ASSERT_TRUE(wait_for_secret_service()) << "the keyring did not claim its name on the bus";

  const fs::path settings = root.path() / "config" / config::kAppIdentifier;
  const fs::path config_file = settings / "config.json";
  ASSERT_TRUE(settings::save_api_key(app, kKey).ok());
  const std::string sealed = stored_key(config_file);
  ASSERT_EQ(base64_decode(sealed)->at(7), static_cast<char>(secret::KeySource::kSecretService));
  ASSERT_EQ(settings::get_api_key(app), Json(kKey));

  session.kill_keyring();
  // Nothing keeps the key in memory: while the keyring is away the key cannot be read, and
  // saves of other settings keep its sealed form as it is.
  EXPECT_EQ(settings::get_api_key(app), Json(nullptr));
  ASSERT_TRUE(settings::save_groq_model(app, "model-while-away").ok());
  ASSERT_TRUE(settings::save_enable_screenshots(app, false).ok());
  EXPECT_EQ(settings::get_groq_model(app), Json("model-while-away"));
  EXPECT_EQ(stored_key(config_file), sealed);
  EXPECT_EQ(files_holding(settings, kKey), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(settings / secret::kKeyFileName));

  ASSERT_TRUE(session.start_keyring()) << "gnome-keyring-daemon could not be started again";
  ASSERT_TRUE(wait_for_secret_service()) << "the keyring did not come back";
  // The very first read after its return finds the key.
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
  ASSERT_TRUE(settings::save_crm_object_type(app, "Contact").ok());
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
  EXPECT_EQ(settings::get_groq_model(app), Json("model-while-away"));
  EXPECT_EQ(files_holding(settings, kKey), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::testing
