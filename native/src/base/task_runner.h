#pragma once
// Runs asynchronous commands and the bridge's tasks. Each task gets a thread of its own, so a long
// ask or download never starves a start or stop. A task that throws is caught at its top and
// reported on standard error; it never ends the process.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kiv {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() = default;  // running tasks go on; they keep what they need alive

  // Starts `task` on a new detached thread. If no thread can be created the task runs on the
  // caller's thread instead, so it is never lost.
  void spawn(std::function<void()> task);

  // Blocks until no task is running (tests and shutdown).
  void wait_idle();

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    void finished();
  };
  std::shared_ptr<Core> m_core = std::make_shared<Core>();
};

}  // namespace kiv
