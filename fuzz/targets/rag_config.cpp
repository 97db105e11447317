// Feeds arbitrary bytes to the knowledge base as its config.json, read the way start-up reads it,
// and checks that a file either gives exactly the record it spells out or the defaults, or, when
// it is not UTF-8 or larger than the cap, fails the opening.
#include "rag/rag_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_files.h"

namespace {

namespace fs = std::filesystem;

using kiv::rag::RagConfig;

const fs::path& store_dir() { return kiv::fuzzing::private_folder("rag-config"); }

bool same(const RagConfig& a, const RagConfig& b) {
  return a.enabled == b.enabled && a.top_k == b.top_k && a.chunk_size == b.chunk_size &&
         a.chunk_overlap == b.chunk_overlap && a.embedder_name == b.embedder_name &&
         a.embedder_version == b.embedder_version;
}

// The record written out as a file of the documented form, for the round trip.
std::string file_text(const RagConfig& c) {
  kiv::OrderedJson j = kiv::OrderedJson::object();
  j["enabled"] = c.enabled;
  j["top_k"] = c.top_k;
  j["chunk_size"] = c.chunk_size;
  j["chunk_overlap"] = c.chunk_overlap;
  j["embedder_name"] = c.embedder_name;
  j["embedder_version"] = c.embedder_version;
  return j.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kiv::fuzzing::write_input(store_dir() / kiv::rag::kRagConfigFileName, data, size);
  auto loaded = kiv::rag::load_or_create_rag_config(store_dir());

  // A file is read when it is valid UTF-8 and within the size cap; anything else fails the opening.
  const bool readable = kiv::is_valid_utf8(text) && size <= kiv::rag::kMaxRagConfigBytes;
  if (loaded.ok() != readable) __builtin_trap();
  if (!loaded.ok()) {
    if (loaded.error().empty()) __builtin_trap();
    return 0;
  }
  const std::optional<RagConfig> parsed = kiv::rag::parse_rag_config(text);
  if (!same(loaded.value(), parsed.value_or(RagConfig{}))) __builtin_trap();
  if (!parsed) return 0;

  // Nothing may follow the value but white space, and a raw NUL byte is never white space.
  if (text.find('\0') != std::string::npos) __builtin_trap();

  auto again = kiv::rag::parse_rag_config(file_text(*parsed));
  if (!again || !same(*again, *parsed)) __builtin_trap();
  return 0;
}
