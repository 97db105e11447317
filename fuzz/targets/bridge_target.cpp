// The bridge's outside input without a socket: the BRIDGE_PORT value that picks its port, and a
// raw request as the bridge reads it: its request reader takes the bytes as they arrive (here in
// pieces of several sizes, which must all end the same way), then the HTTP server library parses
// the head, and the routes compare the path cut from its target.
//
// Input: the first line is the BRIDGE_PORT value; the rest is the request as a client sends it.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "main/bridge.h"
#include "main/bridge_request.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The port the value names: an optional "+" and one or more ASCII digits up to 65535, else
// the default. Written independently of the bridge's own reader, as the two must agree.
std::uint16_t expected_port(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return kiv::kDefaultBridgePort;
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kiv::kDefaultBridgePort;
  }
  const std::size_t first = std::min(value.find_first_not_of('0'), value.size());
  const std::string_view digits = value.substr(first);
  if (digits.size() > 5) return kiv::kDefaultBridgePort;
  const unsigned long number = digits.empty() ? 0 : std::stoul(std::string(digits));
  return number > 65535 ? kiv::kDefaultBridgePort : static_cast<std::uint16_t>(number);
}

// One request held in memory; what the server writes back is dropped.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : m_input(input) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t count = std::min(size, m_input.size());
    std::memcpy(ptr, m_input.data(), count);
    m_input.remove_prefix(count);
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = kiv::kDefaultBridgePort;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view m_input;
};

// The server library's request reading, set up with the bridge's limits; the pre-routing hook is
// where the bridge takes over, so that is where the target is looked at.
class ReadingServer final : public httplib::Server {
 public:
  ReadingServer() {
    set_payload_max_length(kiv::kBridgeMaxRequestBytes);
    set_keep_alive_max_count(1);
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      check_target(req.target);
      res.status = 200;
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  void read(std::string_view input) {
    MemoryStream stream(input);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

 private:
  static void check_target(const std::string& target) {
    const std::string path = kiv::bridge_request_path(target);
    // The path is the target up to its first "?", never decoded or changed otherwise.
    require(path.find('?') == std::string::npos);
    require(target.compare(0, path.size(), path) == 0);
    require(path.size() == target.size() || target[path.size()] == '?');
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view port_value = input.substr(0, newline);
  // An environment value cannot hold a NUL byte.
  if (port_value.find('\0') == std::string_view::npos) {
    const std::uint16_t port = kiv::bridge_port_from(std::string(port_value));
    require(port == expected_port(port_value));
  }
  require(kiv::bridge_port_from(std::nullopt) == kiv::kDefaultBridgePort);
  if (newline == std::string_view::npos) return 0;

  const std::string_view request = input.substr(newline + 1);
  kiv::RequestReader whole;
  whole.feed(request);
  // However the bytes arrive, the reader ends in the same state (and a complete head is the same).
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    kiv::RequestReader split;
    for (std::size_t at = 0;
         at < request.size() && split.state() == kiv::RequestReader::State::kReading; at += piece) {
      split.feed(request.substr(at, piece));
    }
    require(split.state() == whole.state());
    if (whole.state() == kiv::RequestReader::State::kComplete)
      require(split.head() == whole.head());
  }
  if (whole.state() != kiv::RequestReader::State::kComplete) return 0;
  // The head is the start of what was sent, up to and including its blank line.
  require(request.starts_with(whole.head()));
  require(whole.head().ends_with("\r\n"));

  static ReadingServer server;
  server.read(whole.head());
  return 0;
}
