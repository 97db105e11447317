#include "rag/rag_config.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace kiv::rag {
namespace {

// The file lies in the knowledge base's private folder; it is the owner's alone too.
constexpr mode_t kConfigFileMode = 0600;
constexpr std::array<const char*, 6> kKeys = {"enabled",       "top_k",         "chunk_size",
                                              "chunk_overlap", "embedder_name", "embedder_version"};

bool read_count(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  // "-0" is read as a signed zero, which is still a count of 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

// Reads the six values in the order of kKeys.
std::optional<RagConfig> read_values(const std::array<const Json*, 6>& v) {
  RagConfig config;
  if (!v[0]->is_boolean()) return std::nullopt;
  config.enabled = v[0]->get<bool>();
  if (!read_count(*v[1], config.top_k) || !read_count(*v[2], config.chunk_size) ||
      !read_count(*v[3], config.chunk_overlap)) {
    return std::nullopt;
  }
  if (!v[4]->is_string() || !v[5]->is_string()) return std::nullopt;
  config.embedder_name = v[4]->get<std::string>();
  config.embedder_version = v[5]->get<std::string>();
  return config;
}

Status read_file_text(const std::filesystem::path& file, std::string& out) {
  FileRead read = read_regular_file(file, kMaxRagConfigBytes);
  switch (read.outcome) {
    case FileReadOutcome::kText:
      out = std::move(read.text);
      return {};
    case FileReadOutcome::kNotRegular:
      // A folder fails as reading it would; a pipe or device put in the file's place reads as
      // empty instead of hanging start-up.
      if (S_ISDIR(read.mode)) return Err(os_error_text(EISDIR));
      return {};
    case FileReadOutcome::kTooLarge:
      return Err(kRagConfigTooLargeText);
    case FileReadOutcome::kFailed:
      break;
  }
  return Err(os_error_text(read.error));
}

}  // namespace

std::string default_rag_config_text() {
  const RagConfig d;
  return std::string("{\n") + "  \"enabled\": " + (d.enabled ? "true" : "false") + ",\n" +
         "  \"top_k\": " + std::to_string(d.top_k) + ",\n" +
         "  \"chunk_size\": " + std::to_string(d.chunk_size) + ",\n" +
         "  \"chunk_overlap\": " + std::to_string(d.chunk_overlap) + ",\n" +
         "  \"embedder_name\": " + Json(d.embedder_name).dump() + ",\n" +
         "  \"embedder_version\": " + Json(d.embedder_version).dump() + "\n}";
}

std::optional<RagConfig> parse_rag_config(const std::string& text) {
  // The JSON reader would skip a byte-order mark silently; the file's rules refuse it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  if (raw_nul_position(text)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const char* known : kKeys) {
        if (key == known && !seen.insert(key).second) duplicate = true;
      }
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text, watch_keys);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  std::array<const Json*, 6> values{};
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto found = value.find(kKeys[i]);
      if (found == value.end()) return std::nullopt;
      values[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  return read_values(values);
}

Result<RagConfig> load_or_create_rag_config(const std::filesystem::path& store_dir) {
  const std::filesystem::path file = store_dir / kRagConfigFileName;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (auto status = write_file_atomically(file, default_rag_config_text(), kConfigFileMode);
        !status) {
      return std::move(status).take_error();
    }
    return RagConfig{};
  }
  // A file left readable by others is made the owner's alone; a link is read as it is and its
  // target left unchanged.
  (void)restrict_own_file(file, kConfigFileMode, false);
  std::string text;
  if (auto status = read_file_text(file, text); !status) return std::move(status).take_error();
  if (!is_valid_utf8(text)) return Err(kRagConfigNotUtf8Text);
  return parse_rag_config(text).value_or(RagConfig{});
}

}  // namespace kiv::rag
