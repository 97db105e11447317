// Runs the real bridge with stand-in operations for browser tests. It binds BRIDGE_PORT ("0": any
// free port), prints "port N" once it serves, then one line "event NAME PAYLOAD" per event, and
// runs until it is terminated.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/env.h"
#include "main/bridge.h"

namespace {

class PrintingSink final : public kiv::EventSink {
 public:
  void emit(const std::string& name, const kiv::Json& payload) override {
    std::lock_guard lock(m_mutex);
    std::cout << "event " << name << " " << kiv::dump_json(payload) << std::endl;
  }

 private:
  std::mutex m_mutex;
};

}  // namespace

int main() {
  kiv::Env env = kiv::Env::from_process();
  kiv::App app = kiv::App::make(env, "/nonexistent");
  app.events = std::make_shared<PrintingSink>();

  kiv::BridgeOperations ops;
  ops.start_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.stop_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.ask = [](const kiv::App&) -> kiv::Result<std::string> { return std::string("probe answer"); };
  ops.clear_transcript = [](const kiv::App&) { return kiv::Status{}; };
  ops.transcript = [](const kiv::App&) { return std::string("[MIC] private words\n"); };

  auto bridge = kiv::Bridge::start(app, kiv::bridge_port_from(env.get("BRIDGE_PORT")), ops);
  if (!bridge.ok()) {
    std::cerr << bridge.error() << std::endl;
    return 1;
  }
  std::cout << "port " << bridge.value()->port() << std::endl;
  for (;;) pause();
}
