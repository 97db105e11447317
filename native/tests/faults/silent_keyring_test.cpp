// A keyring that takes calls and never answers them (a hung keyring daemon, a stuck session). The
// settings commands run on the window's thread, so a read that waited on such a keyring would
// freeze the window: reads that do not use the API key must answer at once, a read of the key
// must give up after the keyring's time limit and find no key, and the sealed key must come
// through saves of other settings byte for byte. The stand-in runs on a private bus of the test's
// own; both are stopped by their pids.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/secret_store.h"
#include "main/dispatcher_table.h"
#include "main/settings_commands.h"
#include "private_session.h"
#include "settings/settings_fixture.h"
#include "support/test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "gsk_live_silent_keyring_0123456789";
// Far above what a read of the file takes, far below what any wait on the keyring would.
constexpr std::chrono::milliseconds kAtOnce{1000};
// What a read that asks the keyring may take beyond the keyring's own time limit.
constexpr std::chrono::milliseconds kMargin{2000};

fs::path stand_in_program() { return fs::path(KIV_BINARY_DIR) / "bin" / "silent_secret_service"; }

template <class F>
std::chrono::milliseconds time_of(F&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SilentKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(stand_in_program()))
        << stand_in_program() << " is missing: build the silent_secret_service target";
    ASSERT_FALSE(m_session.address().empty()) << "dbus-daemon could not be started";
    m_bus_variable.emplace("DBUS_SESSION_BUS_ADDRESS", m_session.address());
    ASSERT_TRUE(m_session.start_silent_secret_service(stand_in_program()))
        << "the Secret Service stand-in could not be started";
    ASSERT_TRUE(wait_for_secret_service())
        << "the stand-in did not claim the Secret Service's name; its log: "
        << read_file(m_services.path() / "stand-in.log");
    m_app.env.set("DBUS_SESSION_BUS_ADDRESS", m_session.address());
  }

  fs::path config_file() const {
    return m_root.path() / "config" / config::kAppIdentifier / "config.json";
  }
  std::string stored_key() const {
    return Json::parse(read_file(config_file())).value("groq_api_key", std::string());
  }
  Json command(const char* name) const {
    const auto* entry = dispatch::find_command(name);
    if (entry == nullptr) return "no command " + std::string(name);
    auto answer = entry->body(m_app, dispatch::Args({}));
    return answer.ok() ? Json::parse(answer->text()) : Json("error: " + answer.error());
  }

  TempDir m_services;
  PrivateSession m_session{m_services.path()};
  std::optional<ScopedProcessEnv> m_bus_variable;
  TempDir m_root;
  App m_app = make_test_app(m_root.path());
};

TEST_F(SilentKeyringTest, ReadsWithoutTheKeyAnswerAtOnceAndTheSealedKeyIsKept) {
  // The key is sealed while a keyring answers; that keyring keeps the master key, as the real
  // one does while it is hung.
  auto keyring = std::make_shared<FakeKeyStore>();
  {
    secret::ScopedSecretServiceOverride answering(keyring);
    ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
    ASSERT_TRUE(settings::save_custom_prompt(m_app, "Summarise {}").ok());
    ASSERT_TRUE(settings::save_groq_model(m_app, "model-before").ok());
    ASSERT_TRUE(settings::save_enable_screenshots(m_app, false).ok());
    ASSERT_TRUE(settings::save_zoho_client_id(m_app, "zoho-id").ok());
    ASSERT_TRUE(settings::save_crm_integration_enabled(m_app, true).ok());
    ASSERT_TRUE(settings::save_crm_provider(m_app, "ZOHO").ok());
    ASSERT_TRUE(settings::save_rag_enabled(m_app, true).ok());
  }
  const std::string sealed = stored_key();
  ASSERT_EQ(base64_decode(sealed)->at(7), static_cast<char>(secret::KeySource::kSecretService));

  // Every command the page reads its settings with, by the dispatcher's own table, on this
  // thread as on the window's.
  const std::vector<std::pair<const char*, Json>> reads = {
      {"get_custom_prompt", "Summarise {}"},
      {"get_groq_model", "model-before"},
      {"get_enable_screenshots", false},
      {"get_salesforce_client_id", nullptr},
      {"get_hubspot_client_id", nullptr},
      {"get_zoho_client_id", "zoho-id"},
      {"get_dynamics_tenant_id", nullptr},
      {"get_dynamics_client_id", nullptr},
      {"get_crm_integration_enabled", true},
      {"get_crm_provider", "ZOHO"},
      {"get_crm_object_type", nullptr},
      {"get_rag_enabled", true},
      {"rag_status", Json{{"chunk_count", 0},
                          {"doc_count", 0},
                          {"last_indexed", "RAG not initialized"},
                          {"rag_enabled", true}}},
  };
  for (const auto& [name, expected] : reads) {
    Json answer;
    const auto took = time_of([&] { answer = command(name); });
    // One slow read is enough to show the fault; the rest would each wait as long again.
    ASSERT_LT(took, kAtOnce) << name << " waited on the keyring";
    EXPECT_EQ(answer, expected) << name;
  }

  // The key itself needs the keyring: it reads as not set once the time limit has passed.
  Json key;
  const auto took = time_of([&] { key = command("get_api_key"); });
  EXPECT_LT(took, secret::kSecretServiceTimeout + kMargin);
  EXPECT_EQ(key, Json(nullptr));

  // A save of another setting keeps the sealed key as it was, without asking the keyring.
  const auto saved =
      time_of([&] { ASSERT_TRUE(settings::save_groq_model(m_app, "model-after").ok()); });
  EXPECT_LT(saved, kAtOnce);
  EXPECT_EQ(stored_key(), sealed);
  EXPECT_FALSE(fs::exists(config_file().parent_path() / secret::kKeyFileName));
  EXPECT_EQ(read_file(config_file()).find(kKey), std::string::npos);

  // Once the keyring answers again, the kept key opens.
  secret::ScopedSecretServiceOverride answering_again(keyring);
  EXPECT_EQ(command("get_api_key"), Json(kKey));
  EXPECT_EQ(command("get_groq_model"), Json("model-after"));
}

TEST_F(SilentKeyringTest, SavingTheKeyGivesUpOnTheKeyringAndSealsItUnderTheKeyFile) {
  secret::reset_fallback_notice();
  ::testing::internal::CaptureStderr();
  const auto took = time_of([&] { ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok()); });
  const std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, secret::kSecretServiceTimeout + kMargin);
  EXPECT_NE(notice.find("did not answer"), std::string::npos) << notice;

  const std::string sealed = stored_key();
  ASSERT_EQ(base64_decode(sealed)->at(7), static_cast<char>(secret::KeySource::kKeyFile));
  // A key sealed under the key file reads back without the keyring.
  const auto read = time_of([&] { EXPECT_EQ(command("get_api_key"), Json(kKey)); });
  EXPECT_LT(read, kAtOnce);
}

}  // namespace
}  // namespace kiv::testing
