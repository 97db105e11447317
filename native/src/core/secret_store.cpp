#include "core/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/account_write.h"
#include "base/base64.h"
#include "base/debug_text.h"
#include "base/file_write.h"
#include "base/os_error.h"
#include "core/rejected_file.h"

namespace kiv::secret {
namespace fs = std::filesystem;

namespace {

// Attributes under which the master key is filed in the Secret Service.
constexpr const char* kSchemaName = "kiv.system.SettingsMasterKey";
constexpr const char* kAttrApplication = "application";
constexpr const char* kAttrApplicationValue = "kiv.system";
constexpr const char* kAttrPurpose = "purpose";
constexpr const char* kAttrPurposeValue = "settings-master-key";
constexpr const char* kItemLabel = "Tesmara settings master key";
constexpr const char* kDefaultCollectionAlias = "default";
constexpr std::size_t kHeaderBytes = kBlobMarker.size() + 2;  // marker, version, source
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr mode_t kKeyFileMode = 0600;

constexpr const char* kDamagedKeyFile = "the settings key file is damaged";
constexpr const char* kForeignKeyFile = "the settings key file belongs to another account";
constexpr const char* kSetAsideNotice =
    "Config: %s does not hold a usable key and was set aside as %s; a new key takes its place\n";
constexpr const char* kNoAnswer = "the Secret Service did not answer in time";
constexpr const char* kFallbackNotice =
    "Config: no usable Secret Service (%s); the settings master key is kept in a key file in "
    "the settings folder instead\n";

// ---- Secret Service -------------------------------------------------------------------------

const SecretSchema* master_key_schema() {
  // Built once and kept for the life of the process, as libsecret expects of schemas.
  static const SecretSchema* schema = secret_schema_new(
      kSchemaName, SECRET_SCHEMA_DONT_MATCH_NAME, kAttrApplication, SECRET_SCHEMA_ATTRIBUTE_STRING,
      kAttrPurpose, SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Cancels the D-Bus calls made under it once `limit` has passed. Each of libsecret's blocking calls
// runs a main loop of its own that nothing outside can reach, so the limit is kept by a watchdog
// thread: a GCancellable may be cancelled from any thread.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : m_cancellable(g_cancellable_new()) {
    try {
      m_watchdog = std::thread([this, limit] { watch(limit); });
    } catch (const std::system_error&) {
      // Nothing could end a call that hangs, so the keyring is not asked at all.
      g_cancellable_cancel(m_cancellable);
    }
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(m_mutex);
      m_finished = true;
    }
    m_wake.notify_one();
    if (m_watchdog.joinable()) m_watchdog.join();
    g_object_unref(m_cancellable);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return m_cancellable; }
  bool passed() const { return g_cancellable_is_cancelled(m_cancellable) != FALSE; }
  // The text of a failed call (freeing `error`): the keyring's own, or that it did not answer.
  std::string error_text(GError* error) const {
    std::string text = take_gerror(error);
    return passed() ? kNoAnswer : text;
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    bool finished = false;
    try {
      std::unique_lock lock(m_mutex);
      finished = m_wake.wait_for(lock, limit, [this] { return m_finished; });
    } catch (...) {
      finished = false;
    }
    // Cancelling runs GLib's handlers at once, so no lock of ours is held for it.
    if (!finished) g_cancellable_cancel(m_cancellable);
  }

  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_finished = false;  // guarded by m_mutex
  std::thread m_watchdog;   // started last, once everything it uses is there
};

class SecretServiceStore final : public MasterKeyStore {
 public:
  explicit SecretServiceStore(bool has_bus) : m_has_bus(has_bus) {}

  Lookup lookup() override {
    if (!m_has_bus) return {State::kUnavailable, {}, "no session bus"};
    // One limit for the whole look-up, the second try included.
    CallDeadline deadline(kSecretServiceTimeout);
    bool stale = false;
    Lookup result = lookup_once(deadline, stale);
    if (!stale) return result;
    // libsecret keeps one connection to the Secret Service for the whole process, bound to the
    // keyring daemon that answered first. Once that daemon is gone (it crashed, or the session
    // restarted it) every call fails, also when a new daemon answers by now: drop the kept
    // connection and ask once more through a fresh one.
    secret_service_disconnect();
    return lookup_once(deadline, stale);
  }

  Status store(const std::string& key) override {
    if (!m_has_bus) return Err("no session bus");
    CallDeadline deadline(kSecretServiceTimeout);
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (service == nullptr) return Err(deadline.error_text(error));
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, kDefaultCollectionAlias, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    Status status;
    if (collection == nullptr) {
      // Creating a keyring would prompt for its password; leave that to the desktop.
      status = Err(error != nullptr ? deadline.error_text(error) : "no default keyring");
    } else if (secret_collection_get_locked(collection)) {
      status = Err("the keyring is locked");
    } else {
      std::string encoded = base64_encode(key);
      SecretValue* value = secret_value_new(encoded.c_str(), -1, "text/plain");
      GHashTable* attributes = make_attributes();
      SecretItem* item =
          secret_item_create_sync(collection, master_key_schema(), attributes, kItemLabel, value,
                                  SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &error);
      g_hash_table_unref(attributes);
      secret_value_unref(value);
      if (item == nullptr) {
        status = Err(deadline.error_text(error));
      } else {
        g_object_unref(item);
      }
      OPENSSL_cleanse(encoded.data(), encoded.size());
    }
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(service);
    return status;
  }

 private:
  // One search. `stale` is set when a connection was there but the search through it failed
  // before the deadline.
  Lookup lookup_once(const CallDeadline& deadline, bool& stale) {
    stale = false;
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (service == nullptr) return {State::kUnavailable, {}, deadline.error_text(error)};

    GHashTable* attributes = make_attributes();
    // No SECRET_SEARCH_UNLOCK: a locked item is reported as locked instead of raising a prompt
    // that nobody may be there to answer.
    GList* items =
        secret_service_search_sync(service, master_key_schema(), attributes,
                                   SECRET_SEARCH_LOAD_SECRETS, deadline.cancellable(), &error);
    g_hash_table_unref(attributes);
    Lookup result;
    if (error != nullptr) {
      // A keyring that did not answer in time is not asked again through a fresh connection.
      stale = !deadline.passed();
      result = {State::kUnavailable, {}, deadline.error_text(error)};
    } else if (items == nullptr) {
      result = {State::kAbsent, {}, {}};
    } else {
      result = {State::kLocked, {}, "the keyring is locked"};
      for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        auto key = base64_decode(std::string_view(text, length));
        secret_value_unref(value);
        if (key && key->size() == kMasterKeyBytes) {
          result = {State::kReady, std::move(*key), {}};
          break;
        }
        result = {State::kLocked, {}, "the stored master key is damaged"};
      }
      g_list_free_full(items, g_object_unref);
    }
    g_object_unref(service);
    return result;
  }

  static GHashTable* make_attributes() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kAttrApplication),
                        const_cast<char*>(kAttrApplicationValue));
    g_hash_table_insert(attributes, const_cast<char*>(kAttrPurpose),
                        const_cast<char*>(kAttrPurposeValue));
    return attributes;
  }

  bool m_has_bus;
};

// ---- Key file -------------------------------------------------------------------------------

// What the key file at `path` holds. A symbolic link is refused rather than followed: the key must
// stay in the private settings folder. Nothing is opened that is not a regular file, so a FIFO
// there cannot hold the caller up. A key file of another account holds no key of the user's: it
// was put there while the folder was open to others, and whoever did so knows the key and could
// open every API key sealed under it. It counts as damaged, so the next save sets it aside and a
// key of the user's own takes its place. Its owner is checked on the descriptor that is read.
MasterKeyStore::Lookup inspect_key_file(const fs::path& path) {
  using State = MasterKeyStore::State;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {State::kAbsent, {}, {}};
    return {State::kLocked, {}, os_error_text(errno)};
  }
  if (S_ISLNK(st.st_mode)) return {State::kLocked, {}, os_error_text(ELOOP)};
  if (!S_ISREG(st.st_mode)) return {State::kDamaged, {}, kDamagedKeyFile};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {State::kAbsent, {}, {}};
    return {State::kLocked, {}, os_error_text(errno)};
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {State::kDamaged, {}, kDamagedKeyFile};
  }
  if (owned_by_another_account(st, ::geteuid())) {
    ::close(fd);
    return {State::kDamaged, {}, kForeignKeyFile};
  }
  // A key file left readable by others (by an older version, or a copy from elsewhere) is made
  // the user's alone as soon as it is opened. One of root's is not ours to change.
  if ((st.st_mode & 07777) != kKeyFileMode && st.st_uid == ::geteuid()) {
    (void)::fchmod(fd, kKeyFileMode);
  }
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {State::kLocked, {}, os_error_text(err)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxKeyFileBytes) break;
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  auto key = base64_decode(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!key || key->size() != kMasterKeyBytes) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return {State::kDamaged, {}, kDamagedKeyFile};
  }
  return {State::kReady, std::move(*key), {}};
}

class KeyFileStore final : public MasterKeyStore {
 public:
  explicit KeyFileStore(fs::path dir) : m_dir(std::move(dir)) {}

  Lookup lookup() override { return inspect_key_file(m_dir / kKeyFileName); }

  Status set_aside_damaged() override {
    const fs::path path = m_dir / kKeyFileName;
    // Another save may have replaced the damaged file with a fresh key since it was looked at.
    if (inspect_key_file(path).state != State::kDamaged) return {};
    auto name = config::set_aside_rejected(path);
    if (!name.ok()) return std::move(name).take_error();
    const fs::path moved = m_dir / name.value();
    auto moved_lookup = inspect_key_file(moved);
    if (moved_lookup.state == State::kReady) {
      // A fresh key was linked into place between the look and the rename: it may already seal
      // a stored key, so it goes back (unless yet another key took the name meanwhile).
      OPENSSL_cleanse(moved_lookup.key.data(), moved_lookup.key.size());
      (void)::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      return {};
    }
    std::fprintf(stderr, kSetAsideNotice, kKeyFileName, name.value().c_str());
    return {};
  }

  Status store(const std::string& key) override {
    // Written under a temporary name and linked into place, so a reader never sees a partial
    // key and a key that another save created first is never replaced.
    const fs::path path = m_dir / kKeyFileName;
    auto file = TempFile::create(path, kKeyFileMode);
    if (!file.ok()) return std::move(file).take_error();
    std::string encoded = base64_encode(key);
    Status written = file->write(encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!written.ok()) return written;
    return file->commit_if_absent(path);
  }

 private:
  fs::path m_dir;
};

// ---- Sealing --------------------------------------------------------------------------------

std::string blob_header(KeySource source) {
  std::string header(kBlobMarker);
  header.push_back(static_cast<char>(kBlobVersion));
  header.push_back(static_cast<char>(source));
  return header;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string> seal(const std::string& master, KeySource source, std::string_view plain) {
  std::string blob = blob_header(source);
  const std::string header = blob;
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Err("no random numbers available");
  blob.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Err("out of memory");
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagBytes];
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, bytes(master), nonce) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, bytes(header), static_cast<int>(header.size())) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, bytes(plain),
                           static_cast<int>(plain.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, nullptr, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err("the API key could not be encrypted");
  blob += cipher;
  blob.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return base64_encode(blob);
}

std::optional<std::string> open_sealed(const std::string& master, std::string_view blob) {
  const std::string_view header = blob.substr(0, kHeaderBytes);
  const std::string_view nonce = blob.substr(kHeaderBytes, kNonceBytes);
  const std::string_view cipher =
      blob.substr(kHeaderBytes + kNonceBytes, blob.size() - kHeaderBytes - kNonceBytes - kTagBytes);
  std::string tag(blob.substr(blob.size() - kTagBytes));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::string plain(cipher.size(), '\0');
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, bytes(master), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, bytes(header), static_cast<int>(header.size())) == 1;
  if (ok && !cipher.empty()) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                           static_cast<int>(cipher.size())) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// A usable master key from `store`, creating one when the store answers but holds none or holds
// something that can never be a key.
std::optional<std::string> obtain_master_key(MasterKeyStore& store, std::string& detail) {
  auto found = store.lookup();
  if (found.state == MasterKeyStore::State::kDamaged) {
    Status aside = store.set_aside_damaged();
    if (!aside.ok()) {
      detail = aside.error();
      return std::nullopt;
    }
    found = store.lookup();
  }
  if (found.state == MasterKeyStore::State::kAbsent) {
    std::string fresh(kMasterKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kMasterKeyBytes) != 1) {
      detail = "no random numbers available";
      return std::nullopt;
    }
    Status stored = store.store(fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!stored.ok()) {
      detail = stored.error();
      return std::nullopt;
    }
    found = store.lookup();
  }
  if (found.state != MasterKeyStore::State::kReady) {
    detail = found.detail.empty() ? "no master key" : found.detail;
    return std::nullopt;
  }
  return std::move(found.key);
}

std::mutex g_override_mutex;
std::shared_ptr<MasterKeyStore> g_override;  // guarded by g_override_mutex
std::atomic<bool> g_fallback_announced{false};

}  // namespace

Status MasterKeyStore::set_aside_damaged() { return Err("the stored master key is damaged"); }

std::shared_ptr<MasterKeyStore> make_secret_service_store(const Env& env) {
  auto bus = env.get("DBUS_SESSION_BUS_ADDRESS");
  return std::make_shared<SecretServiceStore>(bus && !bus->empty());
}

std::shared_ptr<MasterKeyStore> make_key_file_store(const fs::path& settings_dir) {
  return std::make_shared<KeyFileStore>(settings_dir);
}

ScopedSecretServiceOverride::ScopedSecretServiceOverride(std::shared_ptr<MasterKeyStore> store) {
  std::lock_guard lock(g_override_mutex);
  m_previous = std::move(g_override);
  g_override = std::move(store);
}

ScopedSecretServiceOverride::~ScopedSecretServiceOverride() {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(m_previous);
}

KeyProtector::KeyProtector(std::shared_ptr<MasterKeyStore> service,
                           std::shared_ptr<MasterKeyStore> key_file)
    : m_service(std::move(service)), m_key_file(std::move(key_file)) {}

Result<std::string> KeyProtector::protect(std::string_view key) const {
  std::string detail;
  if (auto master = obtain_master_key(*m_service, detail)) {
    auto sealed = seal(*master, KeySource::kSecretService, key);
    OPENSSL_cleanse(master->data(), master->size());
    return sealed;
  }
  // A keyring that cannot be used now (absent or locked) must not stop every later save, and
  // the key must never be written in clear: the key file takes over.
  // The detail is the keyring service's own answer, so it is escaped before it is printed.
  if (!g_fallback_announced.exchange(true)) {
    std::fprintf(stderr, kFallbackNotice, debug_escape(detail).c_str());
  }
  auto master = obtain_master_key(*m_key_file, detail);
  if (!master) return Err("The API key could not be protected: " + detail);
  auto sealed = seal(*master, KeySource::kKeyFile, key);
  OPENSSL_cleanse(master->data(), master->size());
  return sealed;
}

StoredKey KeyProtector::read(std::string_view stored) const {
  auto blob = base64_decode(stored);
  if (!blob || blob->compare(0, kBlobMarker.size(), kBlobMarker) != 0) {
    return {StoredKey::Kind::kPlain, std::string(stored)};
  }
  if (blob->size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      static_cast<unsigned char>((*blob)[kBlobMarker.size()]) != kBlobVersion) {
    return {StoredKey::Kind::kUnreadable, {}};
  }
  const auto source = static_cast<KeySource>((*blob)[kBlobMarker.size() + 1]);
  MasterKeyStore* store = nullptr;
  if (source == KeySource::kSecretService) store = m_service.get();
  if (source == KeySource::kKeyFile) store = m_key_file.get();
  if (store == nullptr) return {StoredKey::Kind::kUnreadable, {}};
  auto found = store->lookup();
  if (found.state != MasterKeyStore::State::kReady) return {StoredKey::Kind::kUnreadable, {}};
  auto plain = open_sealed(found.key, *blob);
  OPENSSL_cleanse(found.key.data(), found.key.size());
  if (!plain) return {StoredKey::Kind::kUnreadable, {}};
  return {StoredKey::Kind::kProtected, std::move(*plain)};
}

KeyProtector key_protector_for(const Env& env, const fs::path& settings_dir) {
  std::shared_ptr<MasterKeyStore> service;
  {
    std::lock_guard lock(g_override_mutex);
    service = g_override;
  }
  if (!service) service = make_secret_service_store(env);
  return KeyProtector(std::move(service), make_key_file_store(settings_dir));
}

void reset_fallback_notice() { g_fallback_announced = false; }

bool has_blob_marker(std::string_view stored) {
  auto blob = base64_decode(stored);
  return blob && blob->compare(0, kBlobMarker.size(), kBlobMarker) == 0;
}

}  // namespace kiv::secret
