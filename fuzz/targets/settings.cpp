// Feeds arbitrary bytes to the settings store as its config.json and checks what a reader of the
// settings relies on: a file either decodes to a record that survives a save and a reload
// unchanged, or it reads as the defaults; nothing in between and nothing that crashes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "core/app.h"
#include "core/config.h"
#include "core/config_codec.h"
#include "core/secret_store.h"
#include "fuzz_files.h"

namespace {

namespace fs = std::filesystem;

using kiv::config::Config;

struct Setup {
  kiv::App app;
  fs::path config_file;
};

// One private home per process. The environment holds no session bus, so the key protection
// uses its key file in the temporary folder and never reaches D-Bus or the real keyring.
Setup& setup() {
  static Setup* made = [] {
    const std::string dir = kiv::fuzzing::private_folder("settings").string();
    kiv::Env env;
    env.set("HOME", dir);
    env.set("XDG_CONFIG_HOME", std::string(dir) + "/config");
    env.set("XDG_DATA_HOME", std::string(dir) + "/data");
    env.set("XDG_CACHE_HOME", std::string(dir) + "/cache");
    auto* s = new Setup{kiv::App::make(std::move(env), fs::path(dir)), {}};
    auto path = kiv::config::config_path(s->app);
    if (!path.ok()) std::abort();
    s->config_file = path.value();
    // A key saved once makes the master key file exist, so stored keys of the inputs get as far
    // as the decryption instead of stopping at a missing master key.
    Config first = kiv::config::default_config();
    first.groq_api_key = "gsk_fuzz_seed_key";
    if (!kiv::config::save_config(s->app, first).ok()) std::abort();
    return s;
  }();
  return *made;
}

// Everything but the key, which load_config turns from its stored form into the plain key.
bool equal_but_key(Config a, Config b) {
  a.groq_api_key.reset();
  b.groq_api_key.reset();
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::fuzzing::write_input(s.config_file, data, size);
  const Config loaded = kiv::config::load_config(s.app);

  if (!kiv::is_valid_utf8(text)) {
    if (loaded != kiv::config::default_config()) __builtin_trap();
    return 0;
  }
  auto decoded = kiv::config::decode_config_text(text);
  if (!decoded.ok()) {
    if (decoded.error().empty()) __builtin_trap();
    if (loaded != kiv::config::default_config()) __builtin_trap();
    return 0;
  }
  // JSON never holds a raw NUL byte, so text with one cannot be a record.
  if (text.find('\0') != std::string_view::npos) __builtin_trap();

  const Config& record = decoded.value();
  if (!equal_but_key(loaded, record)) __builtin_trap();
  // A key without the sealed form's marker is the plain key and is used as it stands.
  if (record.groq_api_key && !kiv::secret::has_blob_marker(*record.groq_api_key) &&
      loaded.groq_api_key != record.groq_api_key) {
    __builtin_trap();
  }

  // The file the store writes for this record must read back as the same record.
  const std::string encoded = kiv::config::encode_config_text(record);
  if (!kiv::is_valid_utf8(encoded)) __builtin_trap();
  auto again = kiv::config::decode_config_text(encoded);
  if (!again.ok() || again.value() != record) __builtin_trap();
  if (kiv::config::encode_config_text(again.value()) != encoded) __builtin_trap();
  return 0;
}
