#pragma once
// A stand-in HTTP server for tests: plain http on 127.0.0.1 at a port the system chooses, serving
// on a thread of its own from construction until destruction. Each test registers the answers it
// needs; every request that arrives is recorded, so a test can check what the client sent.
//
//   StandInServer server;
//   server.serve("GET", "/version.json", 200, R"({"version":"0.2.0"})", "application/json");
//   server.on("POST", "/v1/chat", [](const httplib::Request& req, httplib::Response& res) {...});
//   fetch(server.url("/version.json"));
//   EXPECT_EQ(server.requests().at(0).header("Expect"), std::nullopt);
//
// Paths match the percent-decoded path without its query, exactly. An unregistered request gets
// 404 "not found". Handlers may run on several threads at once.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, with its query
  std::string path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

class StandInServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StandInServer();
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Registers (or replaces) the handler for one method and path.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Registers a fixed answer.
  void serve(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "text/plain");

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;

  std::vector<RecordedRequest> requests() const;

  // Stops serving and closes the port (the destructor does this too).
  void stop();

  // A loopback port that nothing listens on right now (bound, then closed again).
  static int closed_port();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;  // guards the two members below; never held while a handler runs
  std::map<std::pair<std::string, std::string>, Handler> m_handlers;
  std::vector<RecordedRequest> m_requests;
};

// An answer read off the wire by `send_raw_request`.
struct RawAnswer {
  int status = 0;                                            // 0: no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

// Sends `method` and `target` byte for byte (no encoding, no normalising) to 127.0.0.1:port with
// exactly the given headers plus "Connection: close", then reads the answer until the server
// closes. For servers whose routing or header checks are under test.
RawAnswer send_raw_request(int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers);

// A plain TCP connection to 127.0.0.1:port (close-on-exec), or -1; for tests that control every
// byte and its timing.
int connect_loopback(int port);

// A stand-in that answers with raw bytes, for answers a well-behaved HTTP server library never
// sends on purpose (a status whose body never comes, a length it does not keep). Each connection's
// request is read whole (its head and the body its Content-Length announces); then `answer` is
// sent byte for byte, and the connection is closed at once or held open in silence until the
// client closes it or the server stops. Connections are served one after the other.
class ScriptedServer {
 public:
  enum class After { kClose, kHold };

  ScriptedServer(std::string answer, After after);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;
  // How many requests were read whole.
  int requests() const { return m_requests; }

 private:
  bool wait_for(int fd, short events) const;
  void serve();
  bool read_request(int connection) const;
  void answer(int connection) const;

  const std::string m_answer;
  const After m_after;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

}  // namespace kiv::testing
