#include "main/bridge.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "groq/ask.h"

namespace kiv {
namespace {

// The bridge's own texts.
constexpr const char* kContentType = "text/plain; charset=UTF-8";
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Content-Type";
constexpr const char* kBindFailedPrefix = "Bridge bind failed on ";
constexpr const char* kNotFoundText = "not found";
constexpr const char* kForbiddenText = "forbidden";
constexpr const char* kChannelErrorText = "Channel error";
constexpr const char* kStartFailedPrefix = "Failed to start recording: ";
constexpr const char* kInternalErrorText = "Internal error in the bridge";

std::string listen_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The one value that an ask task hands to the waiting bridge thread. If the task ends without
// sending (it threw), the sender's destruction closes the channel and the bridge answers
// "Channel error" instead of waiting on.
class AskChannel {
 public:
  void send(Result<std::string> outcome) {
    std::lock_guard lock(m_mutex);
    if (m_done) return;
    m_outcome.emplace(std::move(outcome));
    m_done = true;
    m_changed.notify_all();
  }
  void close() {
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }
  // nullopt with `timed_out` false: closed without a value.
  std::optional<Result<std::string>> receive(std::chrono::milliseconds wait, bool& timed_out) {
    std::unique_lock lock(m_mutex);
    timed_out = !m_changed.wait_for(lock, wait, [&] { return m_done; });
    if (timed_out || !m_outcome) return std::nullopt;
    return std::move(*m_outcome);
  }

 private:
  std::mutex m_mutex;  // guards the members below; never held while the ask runs
  std::condition_variable m_changed;
  bool m_done = false;
  std::optional<Result<std::string>> m_outcome;
};

class AskSender {
 public:
  explicit AskSender(std::shared_ptr<AskChannel> channel) : m_channel(std::move(channel)) {}
  AskSender(AskSender&&) = default;
  AskSender& operator=(AskSender&&) = delete;
  AskSender(const AskSender&) = delete;
  AskSender& operator=(const AskSender&) = delete;
  ~AskSender() {
    if (m_channel) m_channel->close();
  }
  void send(Result<std::string> outcome) {
    if (m_channel) m_channel->send(std::move(outcome));
  }

 private:
  std::shared_ptr<AskChannel> m_channel;
};

void emit(const App& app, const std::string& name, const Json& payload) {
  try {
    if (app.events) app.events->emit(name, payload);
  } catch (...) {
    // A failed emission is ignored: the answer still goes out.
  }
}

std::string checked_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return repair_utf8(text);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::uint16_t bridge_port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultBridgePort;
  const std::string& text = *value;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return kDefaultBridgePort;
  unsigned long number = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return kDefaultBridgePort;
    number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) return kDefaultBridgePort;
  }
  return static_cast<std::uint16_t>(number);
}

BridgeOperations BridgeOperations::real() {
  BridgeOperations ops;
  ops.start_recording = [](const App& app) { return audio::start_recording_impl(app, *app.state); };
  ops.stop_recording = [](const App& app) { return audio::stop_recording_impl(*app.state); };
  ops.ask = [](const App& app) { return groq::ask_question_impl(app, *app.state); };
  ops.clear_transcript = [](const App& app) { return audio::clear_transcript_impl(app); };
  ops.transcript = [](const App& app) { return audio::get_transcript_impl(app); };
  return ops;
}

// Lets requests through one at a time, in the order in which they were received in full.
class RequestGate {
 public:
  void enter() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(lock, [&] { return m_serving == ticket; });
  }
  void leave() {
    std::lock_guard lock(m_mutex);
    ++m_serving;
    m_turn.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

struct Bridge::Impl {
  App app;
  BridgeOperations ops;
  std::chrono::milliseconds ask_wait{};
  std::uint16_t port = 0;
  httplib::Server server;
  std::thread thread;
  RequestGate gate;

  void handle(const httplib::Request& req, httplib::Response& res);
  bool allowed(const httplib::Request& req) const;
  void route(const std::string& path, httplib::Response& res);
  void respond(httplib::Response& res, int status, std::string body) const;
  void answer_ask(httplib::Response& res);
  void answer_clear(httplib::Response& res);
};

void Bridge::Impl::respond(httplib::Response& res, int status, std::string body) const {
  res.status = status;
  // The default headers (set at start) already carry the four fixed headers; the content type
  // comes with them, so only the body is set here.
  res.body = std::move(body);
}

bool Bridge::Impl::allowed(const httplib::Request& req) const {
  if (req.has_header("Origin")) {
    return req.get_header_value("Origin") == kBridgeAllowedOrigin;
  }
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "none" && site != "same-origin") return false;
  }
  // A page that reached us through a rebound DNS name still sends its own host name.
  if (req.has_header("Host")) {
    const std::string host = lower(req.get_header_value("Host"));
    const std::string port = ":" + std::to_string(this->port);
    if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  }
  return true;
}

void Bridge::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  try {
    if (!allowed(req)) return respond(res, 403, kForbiddenText);
    if (req.method == "OPTIONS") return respond(res, 200, "");
    // The target as sent: the path that httplib offers is already percent-decoded, which would
    // let "/kiv/%61sk" reach the ask.
    const std::string& target = req.target;
    route(target.substr(0, target.find('?')), res);
  } catch (const std::exception& e) {
    respond(res, 500, checked_text(std::string(kInternalErrorText) + ": " + e.what()));
  } catch (...) {
    respond(res, 500, kInternalErrorText);
  }
}

void Bridge::Impl::route(const std::string& path, httplib::Response& res) {
  if (path == "/health") return respond(res, 200, "ok");
  if (path == "/kiv/start") {
    app.tasks->spawn([app = app, start = ops.start_recording] {
      Status started = start(app);
      if (started.ok()) {
        emit(app, "recording-started", nullptr);
      } else {
        // A failed start is not reported as a recording; the page shows the reason.
        std::cerr << kStartFailedPrefix << started.error() << std::endl;
        emit(app, "recording-stopped", checked_text(started.error()));
      }
    });
    return respond(res, 200, "starting");
  }
  if (path == "/kiv/stop") {
    app.tasks->spawn([app = app, stop = ops.stop_recording] {
      (void)stop(app);  // the outcome is not reported; the event goes out either way
      emit(app, "recording-stopped", nullptr);
    });
    return respond(res, 200, "stopping");
  }
  if (path == "/kiv/ask") return answer_ask(res);
  if (path == "/kiv/clear") return answer_clear(res);
  // The transcript is repaired where its text enters (each segment), so it goes out as it is; a
  // second check here would cost more than the rest of the answer for a long call.
  if (path == "/kiv/transcript") return respond(res, 200, ops.transcript(app));
  respond(res, 404, kNotFoundText);
}

void Bridge::Impl::answer_ask(httplib::Response& res) {
  auto channel = std::make_shared<AskChannel>();
  auto sender = std::make_shared<AskSender>(channel);
  app.tasks->spawn([app = app, ask = ops.ask, sender = std::move(sender)]() mutable {
    // The sender goes with this task: however the task ends, the channel is closed.
    auto owned = std::move(sender);
    Result<std::string> outcome = ask(app);
    if (outcome.ok()) {
      emit(app, "ai-response", checked_text(outcome.value()));
    } else {
      emit(app, "ai-error", checked_text(outcome.error()));
    }
    owned->send(std::move(outcome));
  });
  bool timed_out = false;
  std::optional<Result<std::string>> outcome = channel->receive(ask_wait, timed_out);
  if (timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ask_wait).count();
    return respond(res, 500,
                   "No answer from the ask within " + std::to_string(seconds) + " seconds");
  }
  if (!outcome) return respond(res, 500, kChannelErrorText);
  if (outcome->ok()) return respond(res, 200, checked_text(outcome->value()));
  respond(res, 500, checked_text(outcome->error()));
}

void Bridge::Impl::answer_clear(httplib::Response& res) {
  Status cleared = ops.clear_transcript(app);
  if (cleared.ok()) {
    emit(app, "transcript-cleared", nullptr);
    return respond(res, 200, "transcript cleared");
  }
  std::string text = checked_text(cleared.error());
  emit(app, "transcript-clear-error", text);
  respond(res, 500, std::move(text));
}

Result<std::unique_ptr<Bridge>> Bridge::start(App app, std::uint16_t port,
                                              BridgeOperations operations,
                                              std::chrono::milliseconds ask_wait) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  impl->ops = std::move(operations);
  impl->ask_wait = ask_wait;
  httplib::Server& server = impl->server;

  // httplib's default also sets SO_REUSEPORT, which would let a second instance bind the same port
  // and take a share of the requests. SO_REUSEADDR alone only allows a quick restart.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // One request per connection, and the gate below serves requests one at a time in the order
  // they arrive, so a request that comes during an ask is answered after it. Reading happens on
  // several workers so that an idle connection delays nobody.
  server.new_task_queue = [] { return new httplib::ThreadPool(kBridgeConnectionWorkers); };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(kBridgeReadTimeoutSeconds, 0);
  server.set_payload_max_length(kBridgeMaxRequestBytes);
  // Every answer carries these, including the ones httplib writes on its own (400, 413).
  server.set_default_headers({{"Content-Type", kContentType},
                              {"Access-Control-Allow-Origin", kBridgeAllowedOrigin},
                              {"Access-Control-Allow-Methods", kAllowMethods},
                              {"Access-Control-Allow-Headers", kAllowHeaders}});
  Impl* raw = impl.get();
  server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    raw->gate.enter();
    raw->handle(req, res);  // catches everything
    raw->gate.leave();
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string failure = kBindFailedPrefix + listen_address(port);
  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else {
    bound = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    const int error = errno;
    return Err(failure + ": " +
               (error != 0 ? os_error_text(error) : "the address cannot be bound"));
  }
  impl->port = static_cast<std::uint16_t>(bound);
  impl->thread = std::thread([raw] {
    try {
      raw->server.listen_after_bind();
    } catch (...) {
      // The bridge closes; the rest of the application goes on.
    }
  });
  // stop() only takes effect once the loop runs, so wait for it (briefly) before handing out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!raw->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return m_impl->port; }

void Bridge::stop() {
  m_impl->server.stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

Status start_bridge(const App& app) {
  auto bridge = Bridge::start(app, bridge_port_from(app.env.get("BRIDGE_PORT")));
  if (!bridge.ok()) return std::move(bridge).take_error();
  // The application's bridge serves until the process ends. It is kept reachable on purpose and
  // never destroyed, so no exit path waits for its thread.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::unique_ptr<Bridge>>();
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(bridge.value()));
  return {};
}

}  // namespace kiv
