// The response body as text: the WHATWG rules for choosing an encoding from a Content-Type value
// and a byte-order mark, and a decoding that turns malformed input into U+FFFD.
#include "base/body_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace kiv {
namespace {

// The encodings a label can name, by their WHATWG names. `icu` is the converter that decodes
// them; the first few are decoded here by hand, since the converters differ from the WHATWG
// tables (windows-1252 leaves five bytes unmapped) or do not exist.
struct Encoding {
  const char* name;
  // Null means decode_as picks a decoder in this file by `name`; otherwise the name is passed to
  // ucnv_open.
  const char* icu;
};

constexpr Encoding kUtf8{"UTF-8", nullptr};
constexpr Encoding kWindows1252{"windows-1252", nullptr};
constexpr Encoding kReplacement{"replacement", nullptr};
constexpr Encoding kUserDefined{"x-user-defined", nullptr};

// `label` must be written in lower case, because encoding_for_label lowers the wanted label and
// then compares for exact equality.
struct Label {
  const char* label;
  Encoding encoding;
};

// Every label of the WHATWG Encoding Standard.
const std::vector<Label>& labels() {
  // Built on the first call and shared from then on; the initialization of a local static is
  // thread-safe. The entries hold bare pointers, which stay valid because they point to string
  // literals.
  static const std::vector<Label> table = [] {
    std::vector<Label> t;
    auto add = [&t](Encoding e, std::initializer_list<const char*> names) {
      for (const char* n : names) t.push_back({n, e});
    };
    add(kUtf8, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                "x-unicode20utf8"});
    add({"IBM866", "ibm-866"}, {"866", "cp866", "csibm866", "ibm866"});
    add({"ISO-8859-2", "ISO-8859-2"},
        {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
         "iso_8859-2:1987", "l2", "latin2"});
    add({"ISO-8859-3", "ISO-8859-3"},
        {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
         "iso_8859-3:1988", "l3", "latin3"});
    add({"ISO-8859-4", "ISO-8859-4"},
        {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
         "iso_8859-4:1988", "l4", "latin4"});
    add({"ISO-8859-5", "ISO-8859-5"}, {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144",
                                       "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"});
    add({"ISO-8859-6", "ISO-8859-6"},
        {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
         "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
         "iso_8859-6", "iso_8859-6:1987"});
    add({"ISO-8859-7", "ISO-8859-7"},
        {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
         "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
    add({"ISO-8859-8", "ISO-8859-8"},
        {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
         "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"});
    // Shares the ISO-8859-8 converter: the two encodings differ in the direction of the text, not
    // in what the bytes map to.
    add({"ISO-8859-8-I", "ISO-8859-8"}, {"csiso88598i", "iso-8859-8-i", "logical"});
    add({"ISO-8859-10", "ISO-8859-10"},
        {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
    add({"ISO-8859-13", "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"});
    add({"ISO-8859-14", "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"});
    add({"ISO-8859-15", "ISO-8859-15"},
        {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add({"ISO-8859-16", "ISO-8859-16"}, {"iso-8859-16"});
    add({"KOI8-R", "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add({"KOI8-U", "KOI8-U"}, {"koi8-ru", "koi8-u"});
    add({"macintosh", "macintosh"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
    add({"windows-874", "windows-874"},
        {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add({"windows-1250", "windows-1250"}, {"cp1250", "windows-1250", "x-cp1250"});
    add({"windows-1251", "windows-1251"}, {"cp1251", "windows-1251", "x-cp1251"});
    // The Latin-1 and ASCII labels land here too, so byte 0x80 in a body labelled "iso-8859-1"
    // decodes to U+20AC and not to a control character.
    add(kWindows1252, {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                       "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                       "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"});
    add({"windows-1253", "windows-1253"}, {"cp1253", "windows-1253", "x-cp1253"});
    add({"windows-1254", "windows-1254"},
        {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
         "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add({"windows-1255", "windows-1255"}, {"cp1255", "windows-1255", "x-cp1255"});
    add({"windows-1256", "windows-1256"}, {"cp1256", "windows-1256", "x-cp1256"});
    add({"windows-1257", "windows-1257"}, {"cp1257", "windows-1257", "x-cp1257"});
    add({"windows-1258", "windows-1258"}, {"cp1258", "windows-1258", "x-cp1258"});
    add({"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-cyrillic", "x-mac-ukrainian"});
    add({"GBK", "GBK"}, {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312",
                         "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"});
    add({"gb18030", "gb18030"}, {"gb18030"});
    // Here and for Shift_JIS and EUC-KR below, the converter's name differs from the WHATWG name:
    // it picks the variant with the vendor or regional extensions that such text uses in practice.
    add({"Big5", "Big5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add({"EUC-JP", "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add({"ISO-2022-JP", "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"});
    add({"Shift_JIS", "windows-31j"}, {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis",
                                       "sjis", "windows-31j", "x-sjis"});
    add({"EUC-KR", "windows-949"},
        {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
         "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
    // These labels do not select a real decoder: decode_as gives one U+FFFD for a whole non-empty
    // body.
    add(kReplacement, {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
                       "replacement"});
    add({"UTF-16BE", "UTF-16BE"}, {"unicodefffe", "utf-16be"});
    // Plain "utf-16" means little-endian here; a big-endian body needs its own label or a
    // byte-order mark.
    add({"UTF-16LE", "UTF-16LE"},
        {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    add(kUserDefined, {"x-user-defined"});
    return t;
  }();
  return table;
}

// Form feed is kept apart: it is trimmed around an encoding label but not around the parts of a
// media type, so charset_of and encoding_for_label each pass their own predicate to trim.
bool is_http_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_white_space(char c) { return is_http_white_space(c) || c == '\f'; }

// Changes A to Z only, whatever the locale, so bytes above 0x7F pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text, bool (*white)(char)) {
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

// Used for the type and the subtype; an empty one fails, so "/html" and "text/" are no media
// types.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_quoted_string_char(char c) {
  // Without the unsigned cast, bytes from 0x80 up could be negative and fail the range test; they
  // are allowed here, while control characters other than tab are not.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// The "charset" parameter of a media type, parsed as the WHATWG MIME Sniffing standard says.
// Empty when the value is no media type or has no (valid) charset parameter.
std::optional<std::string> charset_of(std::string_view value) {
  std::string_view input = trim(value, is_http_white_space);
  const std::size_t slash = input.find('/');
  if (slash == std::string_view::npos || !is_token(input.substr(0, slash))) return std::nullopt;
  // In "text/html;charset=utf-8" the slash is at 4 and the semicolon at 9; the loop below then
  // reads the name from 10 to 16 and the value from 18 to the end.
  std::size_t pos = slash + 1;
  const std::size_t semicolon = input.find(';', pos);
  const std::size_t sub_end = semicolon == std::string_view::npos ? input.size() : semicolon;
  if (!is_token(trim(input.substr(pos, sub_end - pos), is_http_white_space))) return std::nullopt;
  pos = sub_end;

  // At the top of each round `pos` stands on a ';' or at the end of the input. Each path through
  // the body has to restore that, since the first step skips one character unseen.
  while (pos < input.size()) {
    ++pos;  // the ';'
    while (pos < input.size() && is_http_white_space(input[pos])) ++pos;
    std::size_t name_end = pos;
    while (name_end < input.size() && input[name_end] != ';' && input[name_end] != '=') ++name_end;
    // Only white space before the name has been skipped, so "charset =utf-8" yields the name
    // "charset " and does not match.
    const std::string name = ascii_lower(input.substr(pos, name_end - pos));
    pos = name_end;
    if (pos >= input.size()) break;
    // A name without '=' has no value; `pos` is already on the ';' that the next round skips.
    if (input[pos] == ';') continue;
    ++pos;  // the '='
    std::string parameter_value;
    bool valid = true;
    if (pos < input.size() && input[pos] == '"') {
      ++pos;
      while (pos < input.size() && input[pos] != '"') {
        // A backslash stands for the character after it, so an escaped quote does not end the
        // value; a backslash that is the last character of the input is kept as it is.
        if (input[pos] == '\\' && pos + 1 < input.size()) ++pos;
        parameter_value += input[pos++];
      }
      // Whatever follows the closing quote up to the next ';' is ignored.
      while (pos < input.size() && input[pos] != ';') ++pos;
      // An invalid value does not end the search: a later charset parameter can still be taken.
      for (char c : parameter_value) valid = valid && is_quoted_string_char(c);
    } else {
      std::size_t end = input.find(';', pos);
      if (end == std::string_view::npos) end = input.size();
      parameter_value = std::string(trim(input.substr(pos, end - pos), is_http_white_space));
      pos = end;
      // An unquoted empty value is passed over, so "text/html;charset=;charset=utf-8" still gives
      // "utf-8".
      if (parameter_value.empty()) continue;
      for (char c : parameter_value) valid = valid && is_quoted_string_char(c);
    }
    // The first well-formed occurrence of the parameter counts.
    if (name == "charset" && valid) return parameter_value;
  }
  return std::nullopt;
}

// Matches the whole label after trimming and lowering, so " UTF-8 " is found. An unknown label
// gives nullopt, and decode_body_text then keeps its default.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  const std::string wanted = ascii_lower(trim(label, is_ascii_white_space));
  for (const auto& entry : labels()) {
    if (wanted == entry.label) return entry.encoding;
  }
  return std::nullopt;
}

// Does not check `c`: the caller must pass neither a surrogate nor a value above U+10FFFF. The
// three-byte branch turns U+20AC into E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80 to 0x9F; the WHATWG table maps the five undefined bytes to the C1 controls.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Outside the table a byte is its own code point: 0xE9 becomes U+00E9, while 0x80 takes
    // kHigh[0], U+20AC.
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // The upper half moves into the private use area, 0x80 to U+F780 and 0xFF to U+F7FF, so the
    // original byte can be recovered from the text.
    append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

// Every malformed or unmappable input becomes one U+FFFD (the converters' own substitute can
// be U+001A for single-byte tables).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this when a converter is reset, closed or cloned; those reasons sort after
  // UCNV_IRREGULAR and come with no input to replace. For the others the error arrives already
  // set, and clearing it tells ICU to carry on.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacementChar = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacementChar, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Goes through UTF-16: the converter produces it, then a second step turns it into UTF-8. A
// nullopt means that the converter could not be opened or that a step failed as a whole; malformed
// bytes alone do not cause it, as the callback replaces them.
std::optional<std::string> decode_with_icu(const char* name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name, &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Must be installed before the conversion starts, or ICU's default callback would write the
  // converter's own substitute.
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // Room for two units per byte and two more, so 100 bytes get 202 units. Output that did not fit
  // would be reported as a failure below, not returned cut short.
  std::u16string utf16(bytes.size() * 2 + 2, u'\0');
  UChar* target = reinterpret_cast<UChar*>(utf16.data());
  const char* source = bytes.data();
  // The `true` flushes the converter: this is the whole input, so a character cut off at the end
  // is reported to the callback instead of being held back for a next call. `target` is advanced
  // past the last unit written.
  ucnv_toUnicode(converter.get(), &target, target + utf16.size(), &source,
                 bytes.data() + bytes.size(), nullptr, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  utf16.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(utf16.data())));

  int32_t length = 0;
  status = U_ZERO_ERROR;
  const auto* units = reinterpret_cast<const UChar*>(utf16.data());
  // This first call has no buffer and only measures, so U_BUFFER_OVERFLOW_ERROR is its normal
  // outcome for non-empty text. A lone surrogate counts as U+FFFD, as it must in the second call
  // for the lengths to agree.
  u_strToUTF8WithSub(nullptr, 0, &length, units, static_cast<int32_t>(utf16.size()), 0xFFFD,
                     nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, units, static_cast<int32_t>(utf16.size()), 0xFFFD,
                     nullptr, &status);
  // The buffer has no spare byte for a NUL, which ICU reports as a warning; U_FAILURE does not
  // count warnings.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::string decode_as(const Encoding& encoding, std::string_view bytes) {
  if (encoding.icu == nullptr) {
    // Compared as text, not by pointer, since an Encoding is copied around and equal literals need
    // not share an address. UTF-8 is what remains after the three tests.
    const std::string_view name = encoding.name;
    if (name == kWindows1252.name) return decode_windows_1252(bytes);
    if (name == kUserDefined.name) return decode_user_defined(bytes);
    if (name == kReplacement.name) return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
    return repair_utf8(bytes);
  }
  if (auto text = decode_with_icu(encoding.icu, bytes)) return std::move(*text);
  // A converter missing from this ICU build: the bytes are read as UTF-8 rather than lost.
  return repair_utf8(bytes);
}

}  // namespace

// Settles on one encoding and then decodes once. A byte-order mark overrules the content type, so
// a body that starts with EF BB BF is read as UTF-8 even when the header names windows-1252.
std::string decode_body_text(std::string_view body,
                             const std::optional<std::string>& content_type) {
  // Stays in force when there is no content type, no usable charset parameter or no known label.
  Encoding encoding = kUtf8;
  if (content_type) {
    if (auto label = charset_of(*content_type)) {
      if (auto found = encoding_for_label(*label)) encoding = *found;
    }
  }
  // substr shortens its count at the end of the body, so an empty or one-byte body fails these
  // tests without being read past its end. The mark is removed in each branch so that it does not
  // show up in the text as U+FEFF.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = kUtf8;
    body.remove_prefix(3);
  } else if (body.substr(0, 2) == "\xFF\xFE") {
    encoding = {"UTF-16LE", "UTF-16LE"};
    body.remove_prefix(2);
  } else if (body.substr(0, 2) == "\xFE\xFF") {
    encoding = {"UTF-16BE", "UTF-16BE"};
    body.remove_prefix(2);
  }
  return decode_as(encoding, body);
}

}  // namespace kiv
