#pragma once
// Reads one bridge request as its bytes arrive, without blocking and without trusting the
// client: the head (request line and header lines) is kept, within the bridge's caps; a body is
// read and dropped, since no route takes one, but its length is checked first so that a large one
// is refused before a byte of it is read. A chunked body is counted as it comes.
//
// The head ends where the HTTP server that parses it afterwards ends it: at the first line after
// the request line that is exactly "\r\n".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

class RequestReader {
 public:
  enum class State {
    kReading,       // more bytes are needed
    kComplete,      // head() holds the whole head; the body, if any, has been read and dropped
    kHeadTooLarge,  // over the head's byte or line cap (431)
    kBodyTooLarge,  // a declared or chunked body over the body cap (413)
    kMalformed,     // a length or a chunk that cannot be read (400)
  };

  // Takes the next bytes of the connection and answers the state after them. Once the state is
  // no longer kReading, further bytes are ignored.
  State feed(std::string_view bytes);
  State state() const { return m_state; }
  // Whether any byte has arrived.
  bool started() const { return m_started; }
  // The head, its blank line included (complete once the state is kComplete).
  const std::string& head() const { return m_head; }

 private:
  enum class Phase { kHead, kFixedBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  std::size_t take_head(std::string_view bytes);
  std::size_t take_chunked(std::string_view bytes);
  void head_complete();
  // A line of the chunked framing, gathered across reads; true once it ends ("\n").
  bool gather_line(std::string_view bytes, std::size_t& used);
  void chunk_size_line();

  State m_state = State::kReading;
  Phase m_phase = Phase::kHead;
  bool m_started = false;
  std::string m_head;
  std::size_t m_line_start = 0;  // where the head's current line begins
  std::size_t m_header_lines = 0;
  std::uint64_t m_body_left = 0;   // of a declared body, or of the current chunk
  std::uint64_t m_body_total = 0;  // chunk data so far
  std::string m_line;              // the chunked framing's current line
  std::size_t m_trailer_bytes = 0;
};

}  // namespace kiv
