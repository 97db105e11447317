#pragma once
// Shared pieces of the settings tests: a master-key store that lives in memory and can be locked
// or switched off, and a fixture with an application whose settings folder lies in a temp dir.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/secret_store.h"
#include "support/test_support.h"

namespace kiv::testing {

// The names of the entries in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FakeKeyStore final : public secret::MasterKeyStore {
 public:
  explicit FakeKeyStore(State state = State::kAbsent) : m_state(state) {}

  Lookup lookup() override {
    std::lock_guard lock(m_mutex);
    if (m_state == State::kReady) return {State::kReady, m_key, {}};
    return {m_state, {}, "fake store is not ready"};
  }
  Status store(const std::string& key) override {
    std::lock_guard lock(m_mutex);
    if (m_state != State::kAbsent) return Err("fake store refuses");
    m_key = key;
    m_state = State::kReady;
    return {};
  }
  void set_state(State state) {
    std::lock_guard lock(m_mutex);
    m_state = state;
  }
  // Forgets the key, as on another machine whose keyring holds a different one.
  void replace_key() {
    std::lock_guard lock(m_mutex);
    m_key = std::string(secret::kMasterKeyBytes, '\x5a');
    m_state = State::kReady;
  }

 private:
  std::mutex m_mutex;
  State m_state;
  std::string m_key;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An application with its own settings folder and a working in-memory keyring.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : m_keyring(std::make_shared<FakeKeyStore>()),
        m_override(m_keyring),
        m_app(make_test_app(m_root.path())) {}

  std::filesystem::path settings_dir() const { return m_root.path() / "config" / "kiv.system"; }
  std::filesystem::path config_file() const { return settings_dir() / "config.json"; }
  void write_config(const std::string& bytes) const { write_bytes(config_file(), bytes); }
  std::string read_config() const { return read_file(config_file()); }
  // The stored form of the API key as it is in the file.
  std::string stored_key() const {
    auto decoded = Json::parse(read_config());
    return decoded["groq_api_key"].is_string() ? decoded["groq_api_key"].get<std::string>() : "";
  }

  TempDir m_root;
  std::shared_ptr<FakeKeyStore> m_keyring;
  secret::ScopedSecretServiceOverride m_override;
  App m_app;
};

}  // namespace kiv::testing
