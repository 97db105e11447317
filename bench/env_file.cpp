// Cost of loading a large ".env" file into the CRM environment, as every sign-in does: a 1 MiB
// file of about 104,000 short assignments, loaded into a fresh environment. The references are
// measured in the same run on the same text: splitting it into lines and names without keeping
// anything (what any loader must at least do), and the same split followed by inserting the
// pairs into a plain std::unordered_map (what keeping them costs at the least).
//
// Default: 5 rounds. KIV_BENCH_FULL=1: 15 rounds and a second, 4 MiB text loaded through the
// parser alone (to show that the cost grows with the size, not with its square).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench_util.h"
#include "crm/providers.h"

namespace {

constexpr std::size_t kTargetBytes = 1u << 20;
constexpr int kShortRounds = 5;
constexpr int kFullRounds = 15;
// How many times the hash-map reference a load may take before the run counts as failed.
constexpr double kMaxRatioToMap = 25.0;

// "N<n>=v<digit>" lines up to `bytes`, with a comment every 1000 lines and every 500th name
// repeated from earlier in the file, so the first-value-wins rule has work to do.
std::string make_env_text(std::size_t bytes, std::size_t& names) {
  std::string text;
  names = 0;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i % 1000 == 0) text += "# part " + std::to_string(i / 1000) + "\n";
    const std::size_t id = (i % 500 == 499) ? i / 2 : i;
    const std::string line = "N" + std::to_string(id) + "=v" + std::to_string(i % 10) + "\n";
    if (text.size() + line.size() > bytes) break;
    text += line;
    if (id == i) ++names;
  }
  return text;
}

// Splits `text` into lines and each assignment into name and value, handing each pair on.
template <class F>
void split_pairs(std::string_view text, F&& take) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    take(line.substr(0, eq), line.substr(eq + 1));
  }
}

}  // namespace

int main() {
  kiv::bench::print_cpus();
  const bool full = std::getenv("KIV_BENCH_FULL") != nullptr;
  const int rounds = full ? kFullRounds : kShortRounds;
  std::printf("%s, %d rounds\n", full ? "full run" : "short run; KIV_BENCH_FULL=1 for the full run",
              rounds);

  std::size_t names = 0;
  const std::string text = make_env_text(kTargetBytes, names);
  std::printf("text: %zu bytes, %zu distinct names\n", text.size(), names);

  std::size_t sink = 0;
  const auto [load_ms, split_ms] = kiv::bench::alternating_per_call<std::milli>(
      rounds, 1,
      [&] {
        kiv::crm::CrmEnvironment env{kiv::Env()};
        if (!env.load_text(text).ok()) std::abort();
        sink += env.get("N7").value_or("").size();
      },
      [&] {
        std::size_t bytes = 0;
        split_pairs(text, [&](std::string_view name, std::string_view value) {
          bytes += name.size() + value.size();
        });
        sink += bytes;
      });
  const auto [again_ms, map_ms] = kiv::bench::alternating_per_call<std::milli>(
      rounds, 1,
      [&] {
        kiv::crm::CrmEnvironment env{kiv::Env()};
        if (!env.load_text(text).ok()) std::abort();
        sink += env.all().size();
      },
      [&] {
        std::unordered_map<std::string, std::string> map;
        split_pairs(text, [&](std::string_view name, std::string_view value) {
          map.try_emplace(std::string(name), value);
        });
        sink += map.size();
      });

  std::printf("%-44s %10.2f ms\n", "CrmEnvironment::load_text (1 MiB)", load_ms);
  std::printf("%-44s %10.2f ms   ratio %.2f\n", "reference: split into names and values", split_ms,
              load_ms / split_ms);
  std::printf("%-44s %10.2f ms\n", "CrmEnvironment::load_text + all()", again_ms);
  std::printf("%-44s %10.2f ms   ratio %.2f\n", "reference: split + unordered_map insert", map_ms,
              again_ms / map_ms);

  if (full) {
    std::size_t big_names = 0;
    const std::string big = make_env_text(4 * kTargetBytes, big_names);
    const double big_ms = kiv::bench::median_ms(1, rounds, [&] {
      kiv::crm::CrmEnvironment env{kiv::Env()};
      if (!env.load_text(big).ok()) std::abort();
      sink += env.get("N7").value_or("").size();
    });
    std::printf("%-44s %10.2f ms   (%zu names; %.2f times the 1 MiB load)\n",
                "CrmEnvironment::load_text (4 MiB)", big_ms, big_names, big_ms / load_ms);
  }
  std::printf("(checksum %zu)\n", sink);
  // A load that compares every name with every earlier one took over 250 times the hash-map
  // reference on this text; a linear one stays within a few times it, whatever else the machine
  // is doing. Far above that, the load has become quadratic again.
  if (again_ms > kMaxRatioToMap * map_ms) {
    std::printf("FAILED: loading took %.1f times the hash-map reference (limit %.0f)\n",
                again_ms / map_ms, kMaxRatioToMap);
    return 1;
  }
  return 0;
}
