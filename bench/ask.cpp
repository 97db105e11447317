// The ask's own cost without the network: the prompt built from a long call's transcript
// (93,500 words) and the request serialised with a typical screenshot, then the answer decoded;
// against the stand-in's round trip for the same body (one bare POST with the project's HTTP
// client), measured in the same run. The whole ask against the stand-in is shown as well.
#include "groq/ask.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/body_text.h"
#include "base/http_client.h"
#include "bench_util.h"
#include "groq/ask_pipeline.h"
#include "groq/chat_completions.h"
#include "support/stand_in_server.h"

namespace {

constexpr int kTranscriptWords = 93'500;
constexpr std::size_t kScreenshotBytes = 200 * 1024;  // Base64 of a busy 960x540 JPEG
constexpr int kRuns = 20;
constexpr int kWarmUp = 3;

double median_ms(const std::function<void()>& step) {
  return kiv::bench::median_ms(kWarmUp, kRuns, step);
}

}  // namespace

int main() {
  using namespace kiv;
  using namespace kiv::groq;
  const std::string transcript = kiv::bench::make_transcript(kTranscriptWords);
  std::string screenshot = "/9j/";
  while (screenshot.size() < kScreenshotBytes) screenshot += "AbCdEfGh+/0123456789";
  const std::string answer = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant",)"
                             R"("content":")" +
                             std::string(2000, 'a') + R"("},"finish_reason":"stop"}]})";

  testing::StandInServer server;
  server.serve("POST", kChatCompletionsPath, 200, answer, "application/json");
  const std::string url = server.url(kChatCompletionsPath);

  // The ask's own work: prompt, request body, answer decoding.
  std::string body;
  const double prompt_ms = median_ms([&] { body = fill_template(DEFAULT_PROMPT, transcript); });
  const double serialise_ms = median_ms([&] {
    GroqRequest request;
    request.model = config::DEFAULT_GROQ_MODEL;
    request.messages.push_back({"user",
                                {TextPart{fill_template(DEFAULT_PROMPT, transcript)},
                                 ImageUrlPart{{to_image_data_url(screenshot)}}}});
    request.max_completion_tokens = kMaxCompletionTokens;
    body = serialize_request(request);
  });
  const double decode_ms = median_ms([&] {
    auto decoded = decode_groq_response(decode_body_text(answer, "application/json"));
    if (!decoded.ok()) std::abort();
  });

  // Reference: the same body posted with the same client, nothing else.
  const double round_trip_ms = median_ms([&] {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer gsk_bench"}, {"Content-Type", "application/json"}};
    request.body = body;
    if (!http_request(request).ok()) std::abort();
  });

  // The whole ask with every source in memory.
  std::ostringstream quiet;
  AskSources sources;
  config::Config config;
  config.groq_api_key = "gsk_bench";
  sources.load_config = [&] { return config; };
  sources.load_rag_enabled = [] { return false; };
  sources.capture_screenshot = [&]() -> Result<std::string> { return screenshot; };
  sources.transcript = [&] { return transcript; };
  sources.knowledge_base = []() -> Result<KnowledgeSearch> { return Err("none"); };
  sources.endpoint.url = url;
  sources.out = &quiet;
  const double ask_ms = median_ms([&] {
    if (!run_ask(sources).ok()) std::abort();
  });

  const double own_ms = serialise_ms + decode_ms;
  std::printf("ask without network: transcript %d words (%zu bytes), request body %zu bytes\n",
              kTranscriptWords, transcript.size(), body.size());
  std::printf("medians of %d runs (ms); %s\n", kRuns, kiv::bench::cpus_text().c_str());
  std::printf("  prompt (\"{}\" replaced by the transcript)   %7.3f\n", prompt_ms);
  std::printf("  prompt + request serialisation            %7.3f\n", serialise_ms);
  std::printf("  answer decoding (2,000-byte answer)       %7.3f\n", decode_ms);
  std::printf("  reference: bare POST round trip (stand-in) %7.3f\n", round_trip_ms);
  std::printf("  whole ask against the stand-in            %7.3f\n", ask_ms);
  std::printf("  ask's own work / round trip               %7.2fx\n", own_ms / round_trip_ms);
  return 0;
}
