#pragma once
// The knowledge base's own settings file (config.json in its folder). Only `top_k` has an effect:
// it limits the search's results. The file is written once, when absent, and never rewritten.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace kiv::rag {

struct RagConfig {
  bool enabled = false;
  std::uint64_t top_k = 5;
  std::uint64_t chunk_size = 1200;
  std::uint64_t chunk_overlap = 200;
  std::string embedder_name = "bge-small-en-v1.5";
  std::string embedder_version = "1.0";
};

inline constexpr const char* kRagConfigFileName = "config.json";
// The file holds six values; anything larger is not a settings file, and reading it whole could
// take all the memory there is.
inline constexpr std::size_t kMaxRagConfigBytes = 1024 * 1024;
inline constexpr const char* kRagConfigTooLargeText =
    "the knowledge-base settings file is larger than 1 MiB";
inline constexpr const char* kRagConfigNotUtf8Text =
    "the knowledge-base settings file is not valid UTF-8";

// The file's text for the default settings, as written when the file is absent.
std::string default_rag_config_text();
// The settings a file's text holds, or nothing when it breaks any of the file's rules.
std::optional<RagConfig> parse_rag_config(const std::string& text);
// Reads <store_dir>/config.json, or writes the defaults when the file is absent. An unreadable
// file, one larger than kMaxRagConfigBytes, one that is not UTF-8, or a failed write is an error;
// a file that does not parse gives the defaults and is left as it is (its mode is made private).
Result<RagConfig> load_or_create_rag_config(const std::filesystem::path& store_dir);

}  // namespace kiv::rag
