/*
 * Drives an incremental HTTP request reader through a table of raw byte strings, each with the
 * state it must end in and, for complete requests, the head it must keep. The helpers build heads
 * around a fixed request line and Host header, so a row spells out only the headers it is about.
 * Each row is replayed with several piece sizes on a fresh reader, and both the result of the last
 * feed and the stored state are compared.
 */
#include "main/bridge_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/bridge.h"

namespace kiv {
namespace {

using State = RequestReader::State;

// Turns a state into text so that a failed comparison prints words. A new state needs its own
// case, since any two unnamed ones would both give "?" and compare equal.
const char* name_of(State state) {
  switch (state) {
    case State::kReading:
      return "reading";
    case State::kComplete:
      return "complete";
    case State::kHeadTooLarge:
      return "head too large";
    case State::kBodyTooLarge:
      return "body too large";
    case State::kMalformed:
      return "malformed";
  }
  return "?";
}

// Each entry in headers must bring its own line ending; the one added here is the blank line that
// closes the head.
std::string head_with(const std::string& headers) {
  return "POST /health HTTP/1.1\r\nHost: 127.0.0.1:5010\r\n" + headers + "\r\n";
}

// The numbered names make the lines distinct. For the line limit, the Host line from head_with
// counts too: kBridgeMaxHeadLines - 1 lines from here reach the limit exactly, and one more
// exceeds it.
std::string header_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// Every case is fed whole, a byte at a time and in pieces of seven bytes: where the reads happen
// to split the bytes must change nothing.
TEST(RequestReader, ReadsHeadsAndDropsBodiesWhereverTheReadsSplitThem) {
  const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5010\r\n\r\n";
  const std::string cap = std::to_string(kBridgeMaxRequestBytes);
  // A head of exactly the byte cap: one header line padded to fit.
  const std::string base = head_with("X-Pad: ");
  // base already holds the blank line, so the 2 subtracted is the line ending after the padding:
  // base + (cap - base - 2) + 2 = cap. The row one byte over swaps the final two bytes for three,
  // giving cap + 1.
  const std::string full_head =
      head_with("X-Pad: " + std::string(kBridgeMaxHeadBytes - base.size() - 2, 'a') + "\r\n");
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    std::string head;  // the head kept once complete
  };
  // Size limits must act on what is announced, not on what has arrived. In the row with chunks
  // past the cap, 0x8000 bytes are sent and a further 0x8001 only declared, 32768 + 32769 = 65537
  // in all, and the reader must refuse at that second size line. Likewise an over-long
  // Content-Length is refused with no body byte sent.
  const std::vector<Case> cases = {
      {"a plain request", get, State::kComplete, get},
      {"a second request behind the first is not part of it", get + get, State::kComplete, get},
      {"a head without its blank line", get.substr(0, get.size() - 2), State::kReading, ""},
      {"lines ended by a bare line feed never end the head", "GET / HTTP/1.1\n\n\n",
       State::kReading, ""},
      {"a declared body, all there", head_with("Content-Length: 5\r\n") + "hello", State::kComplete,
       head_with("Content-Length: 5\r\n")},
      {"a declared body, part of it", head_with("Content-Length: 5\r\n") + "hel", State::kReading,
       ""},
      {"a body of exactly the cap",
       head_with("Content-Length: " + cap + "\r\n") + std::string(kBridgeMaxRequestBytes, 'b'),
       State::kComplete, head_with("Content-Length: " + cap + "\r\n")},
      {"a declared body over the cap is refused before its bytes",
       head_with("Content-Length: " + std::to_string(kBridgeMaxRequestBytes + 1) + "\r\n"),
       State::kBodyTooLarge, ""},
      {"a length of twenty-five digits", head_with("content-length: 1000000000000000000000000\r\n"),
       State::kBodyTooLarge, ""},
      {"a length with a letter", head_with("Content-Length: 12ab\r\n"), State::kMalformed, ""},
      {"an empty length", head_with("Content-Length:\r\n"), State::kMalformed, ""},
      {"two different lengths", head_with("Content-Length: 1\r\nContent-Length: 2\r\n"),
       State::kMalformed, ""},
      {"the same length twice", head_with("Content-Length: 1\r\nContent-Length: 1\r\n") + "x",
       State::kComplete, head_with("Content-Length: 1\r\nContent-Length: 1\r\n")},
      {"a chunked body with an extension and a trailer",
       head_with("Transfer-Encoding: Chunked\r\n") +
           "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       State::kComplete, head_with("Transfer-Encoding: Chunked\r\n")},
      {"a chunked body that has not ended",
       head_with("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", State::kReading, ""},
      {"chunks that add up to more than the cap",
       head_with("Transfer-Encoding: chunked\r\n") + "8000\r\n" + std::string(0x8000, 'b') +
           "\r\n8001\r\n",
       State::kBodyTooLarge, ""},
      {"a chunk size past any integer",
       head_with("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffffffff\r\n",
       State::kBodyTooLarge, ""},
      {"a chunk size that is no number", head_with("Transfer-Encoding: chunked\r\n") + "zz\r\n",
       State::kMalformed, ""},
      {"chunk data longer than its size",
       head_with("Transfer-Encoding: chunked\r\n") + "2\r\nhello\r\n", State::kMalformed, ""},
      {"a chunk size line without end",
       head_with("Transfer-Encoding: chunked\r\n") + std::string(kBridgeMaxChunkLineBytes + 1, '1'),
       State::kMalformed, ""},
      {"a coding that cannot be framed", head_with("Transfer-Encoding: gzip\r\n"),
       State::kMalformed, ""},
      {"chunked wins over a declared length",
       head_with("Transfer-Encoding: chunked\r\nContent-Length: 999999999\r\n") + "0\r\n\r\n",
       State::kComplete, head_with("Transfer-Encoding: chunked\r\nContent-Length: 999999999\r\n")},
      {"as many header lines as allowed", head_with(header_lines(kBridgeMaxHeadLines - 1)),
       State::kComplete, head_with(header_lines(kBridgeMaxHeadLines - 1))},
      {"one header line too many", head_with(header_lines(kBridgeMaxHeadLines)),
       State::kHeadTooLarge, ""},
      {"a head of exactly the byte cap", full_head, State::kComplete, full_head},
      {"a head one byte over the cap", full_head.substr(0, full_head.size() - 2) + "a\r\n",
       State::kHeadTooLarge, ""},
      {"a request line with no end", std::string(kBridgeMaxHeadBytes + 1, 'G'),
       State::kHeadTooLarge, ""},
  };
  // Guards the padding arithmetic: with a wrong length, the two rows around the byte cap would no
  // longer test the boundary.
  ASSERT_EQ(full_head.size(), kBridgeMaxHeadBytes);
  for (const Case& c : cases) {
    // Seven does not line up with the line endings: the third piece of the plain request is
    // "TP/1.1" plus the carriage return, and the line feed opens the fourth.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece);
      RequestReader reader;
      EXPECT_FALSE(reader.started()) << what;
      State state = State::kReading;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        // Feeding goes on after a final state is reached, so that state has to hold. With two
        // requests fed byte by byte, the reader completes at the first blank line, and the second
        // request must change neither the state nor the head. substr shortens the last piece when
        // fewer bytes remain.
        state = reader.feed(std::string_view(c.bytes).substr(at, piece));
      }
      EXPECT_TRUE(reader.started()) << what;
      EXPECT_STREQ(name_of(state), name_of(c.state)) << what;
      EXPECT_STREQ(name_of(reader.state()), name_of(c.state)) << what;
      // The head is compared for complete requests only; the empty head in the other rows is a
      // filler and not an expectation.
      if (c.state == State::kComplete) {
        EXPECT_EQ(reader.head(), c.head) << what;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
