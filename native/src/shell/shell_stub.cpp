// Placeholder until the window lands: runs no window and returns at once.
#include <iostream>

#include "shell/shell.h"

namespace kiv::shell {

AppContext build_context() { return AppContext{}; }

namespace {
class HeadlessShell final : public ShellHost {
 public:
  std::shared_ptr<EventSink> events() override { return m_events; }
  Status run(const AppContext&, std::function<void()> setup, CommandHandler) override {
    setup();
    std::cerr << "Tesmara: this build has no window yet" << std::endl;
    return {};
  }

 private:
  std::shared_ptr<EventSink> m_events = std::make_shared<NullEventSink>();
};
}  // namespace

std::unique_ptr<ShellHost> make_gtk_shell() { return std::make_unique<HeadlessShell>(); }

}  // namespace kiv::shell
