#include "core/config_codec.h"

#include <array>
#include <bitset>
#include <cstdio>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::config {

namespace {

// The fourteen members in record order. Exactly one of the two member pointers is set.
struct Field {
  const char* key;
  std::optional<std::string> Config::*text;
  std::optional<bool> Config::*flag;
};

constexpr std::size_t kFieldCount = 14;

const std::array<Field, kFieldCount> kFields = {{
    {"groq_api_key", &Config::groq_api_key, nullptr},
    {"custom_prompt", &Config::custom_prompt, nullptr},
    {"downsample_screenshots", nullptr, &Config::downsample_screenshots},
    {"groq_model", &Config::groq_model, nullptr},
    {"enable_screenshots", nullptr, &Config::enable_screenshots},
    {"salesforce_client_id", &Config::salesforce_client_id, nullptr},
    {"hubspot_client_id", &Config::hubspot_client_id, nullptr},
    {"zoho_client_id", &Config::zoho_client_id, nullptr},
    {"dynamics_tenant_id", &Config::dynamics_tenant_id, nullptr},
    {"dynamics_client_id", &Config::dynamics_client_id, nullptr},
    {"crm_integration_enabled", nullptr, &Config::crm_integration_enabled},
    {"crm_provider", &Config::crm_provider, nullptr},
    {"crm_object_type", &Config::crm_object_type, nullptr},
    {"rag_enabled", nullptr, &Config::rag_enabled},
}};

constexpr int kUnknownField = -1;

// Receives nlohmann's parse events and fills a record. nlohmann's DOM parser would let the last
// duplicate win and convert nothing for us to check, so the rules are enforced event by event.
// Returning false from any event stops the parse and rejects the text.
class ConfigSax {
 public:
  using Sax = nlohmann::json_sax<Json>;

  bool null() { return scalar(Kind::kNull); }
  bool boolean(bool value) {
    m_bool = value;
    return scalar(Kind::kBool);
  }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::kOther); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::kOther); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(Kind::kOther); }
  bool string(std::string& value) {
    m_string = &value;
    return scalar(Kind::kString);
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (m_depth != 1) return true;  // inside a skipped value
    m_field = kUnknownField;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i].key) {
        if (m_seen.test(i)) return false;  // a known key a second time
        m_seen.set(i);
        m_field = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool complete() const { return m_complete; }
  Config take() { return std::move(m_config); }

 private:
  enum class Kind { kNull, kBool, kString, kOther };

  // The field that a value at depth 1 belongs to, or kUnknownField for a skipped member.
  int current_field() {
    if (!m_top_is_array) return m_field;
    return static_cast<int>(m_index++);
  }

  bool scalar(Kind kind) {
    if (m_depth == 0) return false;  // the whole text is a scalar
    if (m_depth > 1) return true;    // inside a skipped value
    if (m_top_is_array && m_index >= kFieldCount) return false;
    const int field = current_field();
    if (field == kUnknownField) return true;
    const Field& f = kFields[static_cast<std::size_t>(field)];
    if (kind == Kind::kNull) return true;  // absent
    if (f.text != nullptr && kind == Kind::kString) {
      m_config.*f.text = std::move(*m_string);
      return true;
    }
    if (f.flag != nullptr && kind == Kind::kBool) {
      m_config.*f.flag = m_bool;
      return true;
    }
    return false;  // nothing is converted between kinds
  }

  bool open(bool is_array) {
    if (m_depth == 0) {
      m_top_is_array = is_array;
    } else if (m_depth == 1) {
      // A container is never a valid value of a known field.
      if (m_top_is_array) return false;
      if (m_field != kUnknownField) return false;
    }
    ++m_depth;
    return true;
  }

  bool close() {
    --m_depth;
    if (m_depth == 0) {
      if (m_top_is_array && m_index != kFieldCount) return false;
      m_complete = true;
    }
    return true;
  }

  Config m_config;
  std::bitset<kFieldCount> m_seen;
  int m_depth = 0;
  bool m_top_is_array = false;
  std::size_t m_index = 0;  // next element of a top-level array
  int m_field = kUnknownField;
  bool m_bool = false;
  std::string* m_string = nullptr;
  bool m_complete = false;
};

bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

Result<Config> decode_config_text(std::string_view text) {
  static constexpr const char* kRejected = "the settings file is not a valid settings record";
  // nlohmann skips a byte-order mark silently; the file's rules reject it.
  if (starts_with_bom(text)) return Err(kRejected);
  // nlohmann's lexer takes a NUL byte for the end of the input, which would accept anything after
  // it. A raw NUL is never valid JSON (inside a string it must be escaped), so reject it here.
  if (text.find('\0') != std::string_view::npos) return Err(kRejected);
  ConfigSax sax;
  bool accepted = false;
  try {
    // Strict mode rejects anything but white space after the value.
    accepted = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted || !sax.complete()) return Err(kRejected);
  return sax.take();
}

std::string encode_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string encode_config_text(const Config& stored) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    out += "  \"";
    out += f.key;
    out += "\": ";
    if (f.text != nullptr) {
      const auto& value = stored.*f.text;
      // Bytes that are not UTF-8 would make the whole file unreadable on the next load and so
      // lose every setting; they are repaired here instead.
      out +=
          value ? encode_json_string(is_valid_utf8(*value) ? *value : repair_utf8(*value)) : "null";
    } else {
      const auto& value = stored.*f.flag;
      out += value ? (*value ? "true" : "false") : "null";
    }
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace kiv::config
