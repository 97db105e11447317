#include "base/task_runner.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/debug_text.h"

namespace kiv {

namespace {
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    // A library's exception text may quote what it was given (a JSON parse error quotes the
    // input), so it is escaped to keep the line one line. The line goes out in one write, so that
    // the reports of tasks failing side by side do not interleave.
    std::cerr << ("task failed: " + debug_escape(e.what()) + "\n") << std::flush;
  } catch (...) {
    std::cerr << "task failed with an unknown exception\n" << std::flush;
  }
}
}  // namespace

void TaskRunner::spawn(std::function<void()> task) {
  // Allocate first: if that throws, the task was never counted and wait_idle cannot hang on it.
  auto core = m_core;
  auto shared_task = std::make_shared<std::function<void()>>(std::move(task));
  {
    std::lock_guard lock(m_core->mutex);
    ++m_core->running;
  }
  try {
    std::thread([core, shared_task]() mutable {
      run_guarded(*shared_task);
      shared_task.reset();  // release the task's captures before reporting it done
      core->finished();
    }).detach();
  } catch (const std::system_error&) {
    run_guarded(*shared_task);
    shared_task.reset();
    core->finished();
  }
}

void TaskRunner::Core::finished() {
  std::lock_guard lock(mutex);
  if (--running == 0) idle.notify_all();
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(m_core->mutex);
  m_core->idle.wait(lock, [this] { return m_core->running == 0; });
}

}  // namespace kiv
