#pragma once
// Protection of the stored API key. The key is sealed with AES-256-GCM under a 32-byte master key;
// the master key lives in the desktop's Secret Service (through libsecret) or, where no Secret
// Service answers, in a key file readable only by the user inside the settings folder. The
// sealed form is a small versioned blob, written to config.json as standard padded Base64.
//
// Blob layout: marker "KIVKEY", version byte, master-key source byte, 12-byte nonce, ciphertext,
// 16-byte tag. The marker, version and source are authenticated as associated data.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/result.h"

namespace kiv::secret {

inline constexpr std::size_t kMasterKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::string_view kBlobMarker = "KIVKEY";
inline constexpr unsigned char kBlobVersion = 1;
inline constexpr const char* kKeyFileName = "master.key";
// How long one use of the Secret Service (a look-up or a store, with the connection it opens) may
// take. A keyring that takes calls and never answers would otherwise hold the caller for D-Bus's
// own 25 seconds a call, or for good, and the settings are read on the window's thread. Past the
// limit the keyring counts as not answering: the key reads as not set and stays stored as it is.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{3000};

// Which store holds the master key that sealed a blob.
enum class KeySource : unsigned char { kSecretService = 1, kKeyFile = 2 };

// Somewhere a master key can be kept. Implementations must be safe to call from any thread.
class MasterKeyStore {
 public:
  enum class State {
    kReady,        // `key` holds the master key
    kAbsent,       // the store answers but holds no key yet
    kLocked,       // the key exists but cannot be read now (locked keyring, a refused key file)
    kDamaged,      // what the store holds can never be a key (a key file with other content)
    kUnavailable,  // nobody answers (no session bus, no Secret Service)
  };
  struct Lookup {
    State state = State::kUnavailable;
    std::string key;     // kMasterKeyBytes raw bytes when kReady
    std::string detail;  // why the key is not usable; never holds key material
  };

  virtual ~MasterKeyStore() = default;
  virtual Lookup lookup() = 0;
  // Stores a fresh master key. The key file never replaces an existing key; callers look the key
  // up again afterwards so that two racing first saves agree on one key.
  virtual Status store(const std::string& key) = 0;
  // Moves a damaged key out of the way (keeping it under another name) so that a fresh key can
  // be stored; afterwards the store answers kAbsent. Stores that cannot do so refuse.
  virtual Status set_aside_damaged();
};

// The Secret Service through libsecret. Without a session bus in `env` it answers kUnavailable
// without touching D-Bus. It never prompts: a locked keyring answers kLocked, and a keyring that
// does not answer within kSecretServiceTimeout answers kUnavailable.
std::shared_ptr<MasterKeyStore> make_secret_service_store(const Env& env);
// The key file `kKeyFileName` in `settings_dir`, created with mode 0600. A key file that is not a
// regular file, does not hold a key or belongs to another account is damaged; a symbolic link is
// never followed nor replaced.
std::shared_ptr<MasterKeyStore> make_key_file_store(const std::filesystem::path& settings_dir);

// Replaces the Secret Service store for the whole process while it lives, so tests can stand in
// a missing or locked keyring. Overrides nest; the innermost wins.
class ScopedSecretServiceOverride {
 public:
  explicit ScopedSecretServiceOverride(std::shared_ptr<MasterKeyStore> store);
  ~ScopedSecretServiceOverride();
  ScopedSecretServiceOverride(const ScopedSecretServiceOverride&) = delete;
  ScopedSecretServiceOverride& operator=(const ScopedSecretServiceOverride&) = delete;

 private:
  std::shared_ptr<MasterKeyStore> m_previous;
};

// What a stored key string turned out to be.
struct StoredKey {
  enum class Kind {
    kPlain,       // no blob marker: the string is the key itself
    kProtected,   // a blob that was opened: `key` holds the plain key
    kUnreadable,  // a blob that cannot be opened now; the stored string must be kept as it is
  };
  Kind kind = Kind::kPlain;
  std::string key;
};

class KeyProtector {
 public:
  KeyProtector(std::shared_ptr<MasterKeyStore> service, std::shared_ptr<MasterKeyStore> key_file);

  // The stored form of `key`: Base64 of a sealed blob. Uses the Secret Service when it gives a
  // master key, else the key file (saying so once per process on standard error). A damaged key
  // file is set aside and a new key takes its place; keys sealed under the old one stay unreadable.
  Result<std::string> protect(std::string_view key) const;
  StoredKey read(std::string_view stored) const;

 private:
  std::shared_ptr<MasterKeyStore> m_service;
  std::shared_ptr<MasterKeyStore> m_key_file;
};

// The protector for the settings in `settings_dir`, honouring a ScopedSecretServiceOverride.
KeyProtector key_protector_for(const Env& env, const std::filesystem::path& settings_dir);

// The notice that the key file stands in for the Secret Service is printed once per process;
// this lets a test see it again.
void reset_fallback_notice();

// True when `stored` is standard Base64 of something that starts with the blob marker.
bool has_blob_marker(std::string_view stored);

}  // namespace kiv::secret
