// Cost of the settings store as the page and the ask feel it: one read of a typical file (with a
// protected API key) and one change of a setting, each against the plainest way of doing the same
// work measured in the same run: reading the file and parsing it with nlohmann's DOM parser, and
// writing the same bytes with a plain stream (no flush to disk, no rename).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/config.h"
#include "core/config_codec.h"
#include "core/secret_store.h"
#include "settings/settings_fixture.h"
#include "support/test_support.h"

namespace {

using kiv::testing::read_file;
constexpr int kRounds = 15;
constexpr int kReadsPerRound = 200;
constexpr int kWritesPerRound = 20;
constexpr int kDecodesPerRound = 500;

void report(const char* what, std::pair<double, double> m, const char* reference) {
  std::printf("%-38s %10.2f us   %-40s %10.2f us   ratio %.2f\n", what, m.first, reference,
              m.second, m.first / m.second);
}

}  // namespace

int main() {
  kiv::bench::print_cpus();
  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());
  // The keyring stands in memory, so the figures show the store and not D-Bus round trips.
  auto keyring = std::make_shared<kiv::testing::FakeKeyStore>();
  kiv::secret::ScopedSecretServiceOverride use_fake(keyring);

  kiv::config::Config record = kiv::config::default_config();
  record.groq_api_key = "gsk_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  record.custom_prompt = std::string(2000, 'p') + "\n{}";
  record.crm_provider = "HUBSPOT";
  record.hubspot_client_id = "3f2a9c1e-7b4d-4e8a-9f00-1234567890ab";
  if (!kiv::config::save_config(app, record).ok()) return 1;
  const auto path = kiv::config::config_path(app).value();
  const std::string text = read_file(path);
  std::size_t sink = 0;

  report("load_config (with protected key)",
         kiv::bench::alternating_per_call<std::micro>(
             kRounds, kReadsPerRound,
             [&] { sink += kiv::config::load_config(app).custom_prompt.value_or("").size(); },
             [&] { sink += kiv::Json::parse(read_file(path)).size(); }),
         "read + nlohmann::json::parse");

  report("decode_config_text (SAX, strict)",
         kiv::bench::alternating_per_call<std::micro>(
             kRounds, kDecodesPerRound, [&] { sink += kiv::config::decode_config_text(text).ok(); },
             [&] { sink += kiv::Json::parse(text).size(); }),
         "nlohmann::json::parse (DOM)");

  const auto other = dir.path() / "plain.json";
  int flip = 0;
  report("one setting changed (load+save)",
         kiv::bench::alternating_per_call<std::micro>(
             kRounds, kWritesPerRound,
             [&] {
               sink += kiv::config::save_crm_object_type(app, flip++ % 2 ? "Lead" : "Contact").ok();
             },
             [&] { std::ofstream(other, std::ios::binary) << text; }),
         "plain ofstream write of the same bytes");

  // Through the real Secret Service when one runs (scripts/lib/services.sh starts a private one):
  // each read then asks the keyring for the master key over D-Bus.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && std::getenv("KIV_TEST_KEYRING") != nullptr) {
    kiv::testing::TempDir real_dir;
    kiv::App real_app = kiv::testing::make_test_app(real_dir.path());
    real_app.env.set("DBUS_SESSION_BUS_ADDRESS", bus);
    auto real_store = kiv::secret::make_secret_service_store(real_app.env);
    {
      kiv::secret::ScopedSecretServiceOverride use_real(real_store);
      if (!kiv::config::save_config(real_app, record).ok()) return 1;
    }
    // Each call installs its own store, since the override is process-wide.
    report("load_config (key via Secret Service)",
           kiv::bench::alternating_per_call<std::micro>(
               kRounds, kReadsPerRound / 4,
               [&] {
                 kiv::secret::ScopedSecretServiceOverride use_real(real_store);
                 sink += kiv::config::load_config(real_app).groq_api_key.value_or("").size();
               },
               [&] {
                 kiv::secret::ScopedSecretServiceOverride use_fake_again(keyring);
                 sink += kiv::config::load_config(app).groq_api_key.value_or("").size();
               }),
           "load_config (master key in memory)");
  }

  std::printf("(checksum %zu)\n", sink);
  return 0;
}
