/*
 * Checks how an API key is sealed under a master key, stored in the settings file and read back.
 * The first tests drive the protector directly, while the later ones go through the settings
 * commands and inspect the raw config.json as well as the answer. The master key comes from a
 * keyring, here an in-memory fake whose state each test sets, or from a key file in the settings
 * folder when the keyring is unavailable. The state has to be set before the save or read it is
 * meant to affect. The last test talks to a real keyring and runs only on request.
 */
#include "core/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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
using secret::MasterKeyStore;
using secret::StoredKey;
using State = MasterKeyStore::State;

// The tests search files and decoded blobs for the prefix "gsk_live" to prove that no plain text
// is left, so a changed value must keep that prefix or the searches would pass for nothing.
constexpr const char* kKey = "gsk_live_0123456789abcdef";

// Works on the protector alone, without an application or a config file. The fake keyring starts
// as kAbsent, the one state in which its store() accepts a key, so the first protect() can place a
// new master key there.
class KeyProtectorTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  std::shared_ptr<FakeKeyStore> m_service = std::make_shared<FakeKeyStore>();
  // Built from the two members above it, so it must stay declared after them: members are
  // initialised in the order of declaration.
  secret::KeyProtector m_protector{m_service, secret::make_key_file_store(m_dir.path())};
};

TEST_F(KeyProtectorTest, SealsUnderTheKeyringAndOpensAgain) {
  auto first = m_protector.protect(kKey);
  auto second = m_protector.protect(kKey);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());  // a fresh nonce every time
  EXPECT_TRUE(secret::has_blob_marker(first.value()));
  // The search runs on the decoded bytes, because Base64 text would not show the prefix even if
  // the key lay inside unencrypted.
  EXPECT_EQ(base64_decode(first.value())->find("gsk_live"), std::string::npos);
  for (const auto& stored : {first.value(), second.value()}) {
    StoredKey read = m_protector.read(stored);
    EXPECT_EQ(read.kind, StoredKey::Kind::kProtected);
    EXPECT_EQ(read.key, kKey);
  }
  // The keyring took the master key, so no key file may appear beside it.
  EXPECT_FALSE(fs::exists(m_dir.path() / secret::kKeyFileName));
  EXPECT_EQ(m_protector.read(m_protector.protect("").value()).key, "");
}

// The marker decides, not whether the text looks like Base64: "Zm9vYmFy" is well-formed Base64 and
// still counts as a plain key. This is what lets a key typed into the settings file by hand keep
// working.
TEST_F(KeyProtectorTest, StringsWithoutTheMarkerAreTheKeyItself) {
  for (const char* plain : {kKey, "", "Zm9vYmFy", "not base64 at all="}) {
    StoredKey read = m_protector.read(plain);
    EXPECT_EQ(read.kind, StoredKey::Kind::kPlain) << plain;
    EXPECT_EQ(read.key, plain);
  }
}

// A blob that has the marker but does not open must come back as kUnreadable with an empty key,
// never as kPlain, or the sealed text itself would be used as the API key.
TEST_F(KeyProtectorTest, BlobsThatCannotBeOpenedAreUnreadable) {
  const std::string stored = m_protector.protect(kKey).value();
  std::string blob = *base64_decode(stored);

  struct Case {
    const char* why;
    std::string stored;
  };
  std::string flipped = blob;
  // XOR with 1 changes a single bit and leaves the length and the leading bytes as they were, so
  // the blob is still recognised and must fail when it is opened.
  flipped[blob.size() / 2] ^= 0x01;
  std::string other_version = blob;
  // The byte at offset 6 holds the format version and the one at offset 7 the source of the master
  // key. Each copy changes one of them and keeps the rest of a valid blob.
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
  // The protector has sealed with this key before, yet the read must fail now: it has to ask the
  // store again and not fall back on a remembered key.
  m_service->set_state(State::kLocked);
  EXPECT_EQ(m_protector.read(stored).kind, StoredKey::Kind::kUnreadable);
  // This also sets the fake to kReady, so the next read does get a master key, only a different
  // one from the key that sealed the blob.
  m_service->replace_key();  // another machine's keyring
  EXPECT_EQ(m_protector.read(stored).kind, StoredKey::Kind::kUnreadable);
}

using ApiKeyStorageTest = SettingsTest;

TEST_F(ApiKeyStorageTest, TheFileHoldsOnlyTheProtectedForm) {
  ASSERT_EQ(settings::save_api_key(m_app, kKey).value(), Json(nullptr));
  // The raw file is searched first, then the same key is read through the command and through the
  // loaded config record, which both give it in plain form.
  EXPECT_EQ(read_config().find("gsk_live"), std::string::npos);
  EXPECT_TRUE(secret::has_blob_marker(stored_key()));
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
  EXPECT_EQ(config::load_config(m_app).groq_api_key, kKey);
}

TEST_F(ApiKeyStorageTest, APlainKeyKeepsWorkingAndIsProtectedByTheNextSave) {
  write_config(R"({"groq_api_key": "gsk_plain_key", "rag_enabled": false})");
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
  // Saving an unrelated setting rewrites the whole record, and that is the moment a plain key gets
  // sealed. Reading alone, as in the line before, does not need to change the file.
  ASSERT_TRUE(config::save_crm_object_type(m_app, "Contact").ok());
  EXPECT_EQ(read_config().find("gsk_plain_key"), std::string::npos);
  EXPECT_TRUE(secret::has_blob_marker(stored_key()));
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
}

TEST_F(ApiKeyStorageTest, ALockedKeyringKeepsTheStoredKeyThroughUnrelatedSaves) {
  ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
  // Sealing uses a fresh nonce each time, so finding this exact text again later proves that the
  // blob was carried over and not opened and sealed anew.
  const std::string sealed = stored_key();

  m_keyring->set_state(State::kLocked);
  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));
  // The record is loaded and written back while the key cannot be read. If the saver wrote what it
  // could read, the stored key would be lost here.
  ASSERT_TRUE(config::save_groq_model(m_app, "other-model").ok());
  ASSERT_TRUE(settings::save_enable_screenshots(m_app, false).ok());
  EXPECT_EQ(stored_key(), sealed);
  EXPECT_EQ(config::get_groq_model(m_app), "other-model");

  // The fake keeps its master key while locked and only withholds it, so the untouched blob opens
  // again.
  m_keyring->set_state(State::kReady);
  EXPECT_EQ(settings::get_api_key(m_app), Json(kKey));
}

TEST_F(ApiKeyStorageTest, WithoutAKeyringTheKeyFileStandsIn) {
  m_keyring->set_state(State::kUnavailable);
  // The notice about the key file is given once and then remembered beyond a single test. Without
  // this reset, an earlier test could have used it up and the count below would be 0.
  secret::reset_fallback_notice();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(settings::save_api_key(m_app, kKey).ok());
  ASSERT_TRUE(settings::save_api_key(m_app, "second").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two saves, one line: the second save must not repeat the notice.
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
  // The blob still names the key file as its source, so with the file gone nothing can open it,
  // and a save of another setting must leave it as it is.
  fs::remove(key_file);
  EXPECT_EQ(settings::get_api_key(m_app), Json(nullptr));
  ASSERT_TRUE(config::save_crm_provider(m_app, "ZOHO").ok());
  EXPECT_EQ(stored_key(), sealed);
}

// Without a keyring, a key file that can never hold a key (left by a crash, a bad copy or a hand
// edit) must not stop the API key from being saved for good.
TEST(KeyFileRecoveryTest, ADamagedKeyFileIsSetAsideAndANewKeyTakesItsPlace) {
  // The damage function creates the bad entry at the key file's path, which is free by then. The
  // other fields describe what must later be found under the set-aside name.
  struct Case {
    const char* why;
    std::function<void(const fs::path& key_file)> damage;
    fs::file_type aside;
    std::string content;  // of a regular file set aside
  };
  // Valid Base64 that decodes to 16 bytes, so the length of the key has to be checked after
  // decoding.
  const std::string short_key = base64_encode(std::string(16, 'k'));
  // 5000 is a multiple of 4, so this is well-formed Base64 for 3750 bytes, and it is the length
  // that makes it unusable.
  const std::string long_text(5000, 'A');
  const std::vector<Case> cases = {
      {"text that is not Base64", [](const fs::path& f) { write_bytes(f, "not a key\n"); },
       fs::file_type::regular, "not a key\n"},
      {"Base64 of a key too short", [&](const fs::path& f) { write_bytes(f, short_key); },
       fs::file_type::regular, short_key},
      {"an empty file", [](const fs::path& f) { write_bytes(f, ""); }, fs::file_type::regular, ""},
      {"a file too long for a key", [&](const fs::path& f) { write_bytes(f, long_text); },
       fs::file_type::regular, long_text},
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); },
       fs::file_type::directory, ""},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       fs::file_type::fifo, ""},
  };
  // An unavailable fake gives no key and refuses to store one, which leaves the key file as the
  // place for the master key in each case below.
  auto keyring = std::make_shared<FakeKeyStore>(State::kUnavailable);
  secret::ScopedSecretServiceOverride no_keyring(keyring);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new folder for each case, so the search for set-aside entries further down cannot find one
    // left by the case before.
    TempDir root;
    App app = make_test_app(root.path());
    const fs::path dir = root.path() / "config" / "kiv.system";
    const fs::path key_file = dir / secret::kKeyFileName;
    // Reads the file anew on each call and returns the stored form, not the opened key.
    auto stored = [&] {
      return Json::parse(read_file(dir / "config.json"))["groq_api_key"].get<std::string>();
    };
    ::testing::internal::CaptureStderr();  // the notice that the key file stands in, if not yet
    ASSERT_TRUE(settings::save_api_key(app, kKey).ok());
    ::testing::internal::GetCapturedStderr();
    const std::string sealed = stored();
    // The good key file has to go first, since neither a folder nor a FIFO can be created where a
    // file exists.
    fs::remove(key_file);
    c.damage(key_file);

    // The old key's blob reads as no key and is kept by unrelated saves.
    EXPECT_EQ(settings::get_api_key(app), Json(nullptr));
    ASSERT_TRUE(config::save_groq_model(app, "other-model").ok());
    EXPECT_EQ(stored(), sealed);

    ::testing::internal::CaptureStderr();
    // Needing a key to seal with is what triggers the recovery. The stderr capture covers just
    // this save, so the exact comparison below also shows that the notice belongs to it and not to
    // the read or save before.
    const auto saved = settings::save_api_key(app, "second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(settings::get_api_key(app), Json("second"));
    EXPECT_EQ(read_file(dir / "config.json").find("second"), std::string::npos);
    // symlink_status does not follow links, so a link to a regular file would not pass. file_mode
    // does follow them, which is why the type is checked as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file)));
    EXPECT_EQ(file_mode(key_file), 0600u);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // rfind with position 0 can match only at the start of the name, so this is a prefix test.
      if (entry.path().filename().string().rfind("master.key.rejected-", 0) == 0) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside);
    // Only a regular file has content to compare, and opening the FIFO to read it would block with
    // no writer.
    if (c.aside == fs::file_type::regular) {
      EXPECT_EQ(read_file(aside[0]), c.content);
    }
    // The whole of stderr is compared, which works because the first save of the loop has already
    // used up the notice about the key file.
    EXPECT_EQ(err, "Config: master.key does not hold a usable key and was set aside as " +
                       aside[0].filename().string() + "; a new key takes its place\n");

    // The new key is sound: further saves set nothing aside and say nothing.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(settings::save_api_key(app, "third").ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(settings::get_api_key(app), Json("third"));
  }
}

TEST_F(ApiKeyStorageTest, APlainKeyGetsProtectedUnderANewKeyWhenTheKeyFileIsDamaged) {
  m_keyring->set_state(State::kUnavailable);
  write_config(R"({"groq_api_key": "gsk_plain_key", "rag_enabled": false})");
  write_bytes(settings_dir() / secret::kKeyFileName, "damaged");
  ::testing::internal::CaptureStderr();
  // Nobody saves an API key here: the save of another setting has to set the damaged file aside,
  // create a new master key and seal the plain key with it.
  ASSERT_TRUE(config::save_groq_model(m_app, "other-model").ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(secret::has_blob_marker(stored_key()));
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
}

// A key that cannot be protected at all (no keyring, and a key file that is a link, which is
// neither followed nor replaced) fails its own save but never a save of some other setting.
TEST_F(ApiKeyStorageTest, APlainKeyThatCannotBeProtectedStaysAsItIsThroughOtherSaves) {
  m_keyring->set_state(State::kUnavailable);
  write_config(R"({"groq_api_key": "gsk_plain_key", "rag_enabled": false})");
  // The link leads to a well-formed master key, so a store that followed it would succeed. The
  // refusal below can therefore only come from the link itself.
  const std::string master = base64_encode(std::string(secret::kMasterKeyBytes, 'k'));
  const fs::path elsewhere = m_root.path() / "elsewhere.key";
  write_bytes(elsewhere, master);
  fs::create_symlink(elsewhere, settings_dir() / secret::kKeyFileName);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_groq_model(m_app, "other-model").ok());
  ASSERT_TRUE(settings::save_enable_screenshots(m_app, false).ok());
  const auto refused = settings::save_api_key(m_app, "gsk_new_key");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored_key(), "gsk_plain_key");
  EXPECT_EQ(settings::get_api_key(m_app), Json("gsk_plain_key"));
  EXPECT_EQ(config::get_groq_model(m_app), "other-model");

  ASSERT_FALSE(refused.ok());
  // Error 40 is ELOOP on Linux, the answer to opening a link with O_NOFOLLOW. The user sees this
  // text, so it is compared in full.
  EXPECT_EQ(refused.error(),
            "The API key could not be protected: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_config().find("gsk_new_key"), std::string::npos);
  // The stored and the refused key both start with "gsk_", so one search covers the two.
  EXPECT_EQ(err.find("gsk_"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(settings_dir() / secret::kKeyFileName));
  EXPECT_EQ(read_file(elsewhere), master);
}

// The Secret Service itself, through a private D-Bus session with an unlocked gnome-keyring that
// scripts/test starts. Without it the test is skipped; with it, a keyring that does not answer is
// a failure.
TEST(RealKeyringTest, KeyRoundTripsThroughTheSecretService) {
  const char* wanted = std::getenv("KIV_TEST_KEYRING");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "no test keyring";
  // Once the keyring is asked for, a missing bus fails the test instead of skipping it, so a
  // broken setup cannot pass unnoticed.
  ASSERT_NE(bus, nullptr) << "KIV_TEST_KEYRING is set but there is no session bus";
  TempDir root;
  App app = make_test_app(root.path());
  // The store is built from the application's own environment, so the bus address has to be put
  // there before the first lookup.
  app.env.set("DBUS_SESSION_BUS_ADDRESS", bus);

  const auto lookup = secret::make_secret_service_store(app.env)->lookup();
  // Both states mean that the keyring answered: kAbsent while it holds no master key yet, kReady
  // if an earlier run left one.
  ASSERT_TRUE(lookup.state == State::kReady || lookup.state == State::kAbsent)
      << "the keyring did not answer: " << lookup.detail;

  ASSERT_TRUE(settings::save_api_key(app, kKey).ok());
  const fs::path dir = root.path() / "config" / "kiv.system";
  const std::string text = read_file(dir / "config.json");
  EXPECT_EQ(text.find("gsk_live"), std::string::npos);
  const std::string stored = Json::parse(text)["groq_api_key"].get<std::string>();
  const std::string blob = *base64_decode(stored);
  // The source byte proves that the key was sealed under the keyring's master key and not under
  // the key file that would otherwise stand in.
  EXPECT_EQ(blob[7], static_cast<char>(secret::KeySource::kSecretService));
  EXPECT_FALSE(fs::exists(dir / secret::kKeyFileName));
  // A newly made store finds the master key, so it lives in the keyring and not just in the object
  // that saved it.
  EXPECT_EQ(secret::make_secret_service_store(app.env)->lookup().state, State::kReady);
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
}

}  // namespace
}  // namespace kiv::testing
