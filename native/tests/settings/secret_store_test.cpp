#include "core/secret_store.h"

#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "main/settings_commands.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using secret::MasterKeyStore;
using secret::StoredKey;
using State = MasterKeyStore::State;

constexpr const char* kKey = "gsk_live_0123456789abcdef";

class KeyProtectorTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  std::shared_ptr<FakeKeyStore> m_service = std::make_shared<FakeKeyStore>();
  secret::KeyProtector m_protector{m_service, secret::make_key_file_store(m_dir.path())};
};

TEST_F(KeyProtectorTest, SealsUnderTheKeyringAndOpensAgain) {
  auto first = m_protector.protect(kKey);
  auto second = m_protector.protect(kKey);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());  // a fresh nonce every time
  EXPECT_TRUE(secret::has_blob_marker(first.value()));
  EXPECT_EQ(base64_decode(first.value())->find("gsk_live"), std::string::npos);
  for (const auto& stored : {first.value(), second.value()}) {
    StoredKey read = m_protector.read(stored);
    EXPECT_EQ(read.kind, StoredKey::Kind::kProtected);
    EXPECT_EQ(read.key, kKey);
  }
  EXPECT_FALSE(fs::exists(m_dir.path() / secret::kKeyFileName));
  EXPECT_EQ(m_protector.read(m_protector.protect("").value()).key, "");
}

TEST_F(KeyProtectorTest, StringsWithoutTheMarkerAreTheKeyItself) {
  for (const char* plain : {kKey, "", "Zm9vYmFy", "not base64 at all="}) {
    StoredKey read = m_protector.read(plain);
    EXPECT_EQ(read.kind, StoredKey::Kind::kPlain) << plain;
    EXPECT_EQ(read.key, plain);
  }
}

TEST_F(KeyProtectorTest, BlobsThatCannotBeOpenedAreUnreadable) {
  const std::string stored = m_protector.protect(kKey).value();
  std::string blob = *base64_decode(stored);

  struct Case {
    const char* why;
    std::string stored;
  };
  std::string flipped = blob;
  flipped[blob.size() / 2] ^= 0x01;
  std::string other_version = blob;
  other_version[6] = 9;
  std::string other_source = blob;
  other_source[7] = 2;  // claims the key file, which holds no key
  const std::vector<Case> cases = {
      {"a flipped ciphertext bit", base64_encode(flipped)},
      {"an unknown version", base64_encode(other_version)},
      {"a source that was not used", base64_encode(other_source)},
      {"too short to hold a tag", base64_encode(blob.substr(0, 20))},
  };
  for (const auto& c : cases) {
    StoredKey read = m_protector.read(c.stored);
    EXPECT_EQ(read.kind, StoredKey::Kind::kUnreadable) << c.why;
    EXPECT_EQ(read.key, "") << c.why;
  }
  m_service->set_state(State::kLocked);
  EXPECT_EQ(m_protector.read(stored).kind, StoredKey::Kind::kUnreadable);
  m_service->replace_key();  // another machine's keyring
  EXPECT_EQ(m_protector.read(stored).kind, StoredKey::Kind::kUnreadable);
}

using ApiKeyStorageTest = SettingsTest;

TEST_F(ApiKeyStorageTest, TheFileHoldsOnlyTheProtectedForm) {
  ASSERT_EQ(settings::save_api_key(m_app, kKey).value(), Json(nullptr));
  EXPECT_EQ(read_config().find("gsk_live"), std::string::npos);
  EXPECT_TRUE(secret::has_blob_marker(stored_key()));
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
  EXPECT_EQ(config::load_config(m_app).groq_api_key, kKey);
}

TEST_F(ApiKeyStorageTest, APlainKeyKeepsWorkingAndIsProtectedByTheNextSave) {
  write_config(R"({"groq_api_key": "gsk_plain_key", "rag_enabled": false})");
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
  ASSERT_TRUE(config::save_crm_object_type(m_app, "Contact").ok());
  EXPECT_EQ(read_config().find("gsk_plain_key"), std::string::npos);
  EXPECT_TRUE(secret::has_blob_marker(stored_key()));
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
}

TEST_F(ApiKeyStorageTest, ALockedKeyringKeepsTheStoredKeyThroughUnrelatedSaves) {
  ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
  const std::string sealed = stored_key();

  m_keyring->set_state(State::kLocked);
  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));
  ASSERT_TRUE(config::save_groq_model(m_app, "other-model").ok());
  ASSERT_TRUE(settings::save_enable_screenshots(m_app, false).ok());
  EXPECT_EQ(stored_key(), sealed);
  EXPECT_EQ(config::get_groq_model(m_app), "other-model");

  m_keyring->set_state(State::kReady);
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
}

TEST_F(ApiKeyStorageTest, WithoutAKeyringTheKeyFileStandsIn) {
  m_keyring->set_state(State::kUnavailable);
  secret::reset_fallback_notice();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
  ASSERT_TRUE(settings::save_api_key(m_app, "second").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("key file"), std::string::npos);
  EXPECT_EQ(err.find("second"), std::string::npos);

  const fs::path key_file = settings_dir() / secret::kKeyFileName;
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(file_mode(key_file), 0600u);
  EXPECT_EQ(settings::get_api_key(m_app), Json("second"));

  // The blob names the key file, so a keyring that turns up later does not hide the key.
  m_keyring->set_state(State::kAbsent);
  EXPECT_EQ(settings::get_api_key(m_app), Json("second"));
  // Without its key file (another machine) the key reads as absent and is kept as stored.
  const std::string sealed = stored_key();
  fs::remove(key_file);
  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));
  ASSERT_TRUE(config::save_crm_provider(m_app, "ZOHO").ok());
  EXPECT_EQ(stored_key(), sealed);
}

// The Secret Service itself, through a private D-Bus session with an unlocked gnome-keyring that
// scripts/test starts. Without it the test is skipped; with it, a keyring that does not answer is
// a failure.
TEST(RealKeyringTest, KeyRoundTripsThroughTheSecretService) {
  const char* wanted = std::getenv("KIV_TEST_KEYRING");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "no test keyring";
  ASSERT_NE(bus, nullptr) << "KIV_TEST_KEYRING is set but there is no session bus";
  TempDir root;
  App app = make_test_app(root.path());
  app.env.set("DBUS_SESSION_BUS_ADDRESS", bus);

  const auto lookup = secret::make_secret_service_store(app.env)->lookup();
  ASSERT_TRUE(lookup.state == State::kReady || lookup.state == State::kAbsent)
      << "the keyring did not answer: " << lookup.detail;

  ASSERT_TRUE(settings::save_api_key(app, kKey).ok());
  const fs::path dir = root.path() / "config" / "kiv.system";
  const std::string text = read_file(dir / "config.json");
  EXPECT_EQ(text.find("gsk_live"), std::string::npos);
  const std::string stored = Json::parse(text)["groq_api_key"].get<std::string>();
  const std::string blob = *base64_decode(stored);
  EXPECT_EQ(blob[7], static_cast<char>(secret::KeySource::kSecretService));
  EXPECT_FALSE(fs::exists(dir / secret::kKeyFileName));
  EXPECT_EQ(secret::make_secret_service_store(app.env)->lookup().state, State::kReady);
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
}

}  // namespace
}  // namespace kiv::testing
