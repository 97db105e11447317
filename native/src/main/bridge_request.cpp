/*
 * Works as a state machine that accepts a request cut at any byte. feed passes the unread bytes to
 * the step for the current phase, drops as many as that step reports used, and repeats until the
 * bytes run out or the state leaves kReading. Once the blank line arrives, head_complete picks the
 * next phase: no body, a fixed length or chunks. Whatever must outlast a call, such as a
 * half-received line or the count of bytes still due, is kept in members. Nothing resets those, so
 * a reader serves one request.
 */
#include "main/bridge_request.h"

#include <algorithm>
#include <limits>

#include "main/bridge.h"

namespace kiv {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Folds ASCII letters by hand, so the match does not depend on the locale.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A number of digits in `base` (10 or 16); false for anything else. Values past the limit are
// clamped to it: all that matters of them is that they are too large.
bool parse_count(std::string_view text, int base, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    // Growth stops once the value passes the limit, so no length of input can overflow it, while
    // later characters are still checked. With a limit of 65536, "99999999" stops growing at 99999
    // and comes out as 65537.
    if (value <= limit) value = value * static_cast<std::uint64_t>(base) + digit;
  }
  value = std::min(value, limit + 1);
  return true;
}

}  // namespace

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (!bytes.empty()) m_started = true;
  // Each step has to use at least one byte or this loop would spin. The two data phases satisfy
  // that because they are entered only with m_body_left above zero.
  while (!bytes.empty() && m_state == State::kReading) {
    std::size_t used = 0;
    switch (m_phase) {
      case Phase::kHead:
        used = take_head(bytes);
        break;
      case Phase::kFixedBody:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(m_body_left, bytes.size()));
        m_body_left -= used;
        if (m_body_left == 0) m_state = State::kComplete;
        break;
      default:
        used = take_chunked(bytes);
        break;
    }
    bytes.remove_prefix(used);
  }
  return m_state;
}

std::size_t RequestReader::take_head(std::string_view bytes) {
  std::size_t used = 0;
  // Going byte by byte lets the loop stop right at the blank line, so body bytes from the same
  // read stay out of m_head.
  while (used < bytes.size() && m_state == State::kReading && m_phase == Phase::kHead) {
    const char c = bytes[used++];
    m_head.push_back(c);
    if (m_head.size() > kBridgeMaxHeadBytes) {
      m_state = State::kHeadTooLarge;
      break;
    }
    if (c != '\n') continue;
    const std::string_view line = std::string_view(m_head).substr(m_line_start);
    // Only the request line begins at offset 0; it is not counted as a header line and cannot end
    // the head.
    const bool request_line = m_line_start == 0;
    m_line_start = m_head.size();
    if (request_line) continue;
    if (line == "\r\n") {
      head_complete();
    } else if (++m_header_lines > kBridgeMaxHeadLines) {
      m_state = State::kHeadTooLarge;
    }
  }
  return used;
}

// Decides how the body is framed, from the header lines.
void RequestReader::head_complete() {
  std::string_view rest(m_head);
  rest.remove_prefix(rest.find('\n') + 1);
  bool chunked = false;
  bool has_length = false;
  std::uint64_t length = 0;
  while (!rest.empty()) {
    // Every line in m_head ends in "\n", so this search cannot fail.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_letters(name, "Transfer-Encoding")) {
      // No other coding can be framed without decoding it; the bridge takes none.
      if (!same_letters(value, "chunked")) {
        m_state = State::kMalformed;
        return;
      }
      chunked = true;
    } else if (same_letters(name, "Content-Length")) {
      std::uint64_t declared = 0;
      // A repeated length is accepted if it agrees. Two different lengths over the cap are both
      // clamped to 65537, so they end as too large, not as malformed.
      if (!parse_count(value, 10, kBridgeMaxRequestBytes, declared) ||
          (has_length && declared != length)) {
        m_state = State::kMalformed;
        return;
      }
      has_length = true;
      length = declared;
    }
  }
  if (chunked) {
    // A chunked body's own framing decides where it ends, whatever length was declared.
    m_phase = Phase::kChunkSize;
  } else if (length > kBridgeMaxRequestBytes) {
    m_state = State::kBodyTooLarge;
  } else if (length > 0) {
    m_phase = Phase::kFixedBody;
    m_body_left = length;
  } else {
    m_state = State::kComplete;
  }
}

// False means the line is unfinished or, with the state set, too long; `used` is valid either way.
// A finished line stays in m_line until take_chunked clears it.
bool RequestReader::gather_line(std::string_view bytes, std::size_t& used) {
  const std::size_t end = bytes.find('\n');
  const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
  used = take;
  m_line.append(bytes.substr(0, take));
  if (m_line.size() > kBridgeMaxChunkLineBytes) {
    m_state = State::kMalformed;
    return false;
  }
  return end != std::string_view::npos;
}

std::size_t RequestReader::take_chunked(std::string_view bytes) {
  std::size_t used = 0;
  if (m_phase == Phase::kChunkData) {
    used = static_cast<std::size_t>(std::min<std::uint64_t>(m_body_left, bytes.size()));
    m_body_left -= used;
    if (m_body_left == 0) m_phase = Phase::kChunkEnd;
    return used;
  }
  if (!gather_line(bytes, used)) return used;
  const std::string_view line = trimmed(std::string_view(m_line).substr(0, m_line.size() - 1));
  switch (m_phase) {
    case Phase::kChunkSize:
      chunk_size_line();
      break;
    case Phase::kChunkEnd:
      // The line break that closes a chunk's data, and nothing else.
      if (!line.empty() || m_line.size() > 2) {
        m_state = State::kMalformed;
      } else {
        m_phase = Phase::kChunkSize;
      }
      break;
    default:  // trailer lines, up to the empty one
      // Summed over all trailer lines, because the cap on a single line would not stop an endless
      // run of short ones.
      m_trailer_bytes += m_line.size();
      if (line.empty()) {
        m_state = State::kComplete;
      } else if (m_trailer_bytes > kBridgeMaxHeadBytes) {
        m_state = State::kHeadTooLarge;
      }
      break;
  }
  m_line.clear();
  return used;
}

void RequestReader::chunk_size_line() {
  std::string_view size = std::string_view(m_line).substr(0, m_line.size() - 1);
  size = size.substr(0, size.find(';'));
  std::uint64_t chunk = 0;
  if (!parse_count(trimmed(size), 16, kBridgeMaxRequestBytes, chunk)) {
    m_state = State::kMalformed;
    return;
  }
  // Tested before any of the chunk's data is taken. Two chunks of hex 8000 (32768 bytes each) fill
  // the cap exactly, and a further size of 1 is refused.
  if (m_body_total + chunk > kBridgeMaxRequestBytes) {
    m_state = State::kBodyTooLarge;
    return;
  }
  m_body_total += chunk;
  m_body_left = chunk;
  m_phase = chunk == 0 ? Phase::kTrailer : Phase::kChunkData;
}

}  // namespace kiv
