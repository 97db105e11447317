// Costs of the window's own work per page load and per event:
//  - serving the page: the table lookup decompresses "/index.html" through 4 KiB working buffers
//    into a fresh buffer; reference: Brotli's one-shot decoder into a buffer of the known size;
//  - an event: encoding name and payload into the script handed to the web view, with U+2028/9
//    escaped; reference: serialising the same payload with dump_json alone.
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_util.h"
#include "shell/assets.h"
#include "shell/script_interface.h"

namespace {

constexpr int kRounds = 15;
constexpr int kLookupsPerRound = 200;
constexpr int kEventsPerRound = 5000;

}  // namespace

int main() {
  kiv::bench::print_cpus();
  const kiv::shell::AssetEntry* page = nullptr;
  for (const auto& entry : kiv::shell::embedded_assets()) {
    if (std::string_view(entry.key) == "/index.html") page = &entry;
  }
  if (page == nullptr) {
    std::fprintf(stderr, "no /index.html in the table\n");
    return 1;
  }
  const size_t page_size = kiv::shell::lookup_asset("/index.html").value_or("").size();
  size_t sink = 0;

  auto [lookup, one_shot] = kiv::bench::alternating_per_call<std::micro>(
      kRounds, kLookupsPerRound, [&] { sink += kiv::shell::lookup_asset("/index.html")->size(); },
      [&] {
        std::string out(page_size, '\0');
        size_t size = out.size();
        BrotliDecoderDecompress(page->size, page->data, &size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
        sink += size;
      });

  // A typical answer event: about 4 KB of model text with quotes, line ends and non-ASCII.
  std::string answer;
  while (answer.size() < 4000) answer += "The \"pricing\" review\nis due — next week ✅ \u2028 ";
  const kiv::Json payload = {{"answer", answer}, {"model", "a-model"}, {"tokens", 812}};
  auto [script, plain] = kiv::bench::alternating_per_call<std::micro>(
      kRounds, kEventsPerRound,
      [&] { sink += kiv::shell::event_script("ask-answer", payload).size(); },
      [&] { sink += kiv::dump_json(payload).size(); });

  std::printf(
      "page lookup (/index.html, %zu bytes from %zu): median %.1f us, one-shot decode "
      "%.1f us, ratio %.2f\n",
      page_size, page->size, lookup, one_shot, lookup / one_shot);
  std::printf("event script (4 KB answer): median %.2f us, dump_json alone %.2f us, ratio %.2f\n",
              script, plain, script / plain);
  return sink == 0 ? 1 : 0;
}
