#pragma once
// The application handle: what every command, task and the bridge reach the rest of the program
// through. It is a cheap value (shared pointers), so tasks take their own copy.

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/env.h"
#include "base/event_sink.h"
#include "base/launcher.h"
#include "base/result.h"
#include "base/task_runner.h"

namespace kiv {

namespace audio {
class AudioRecorder;
struct AudioBackends;
}  // namespace audio
namespace screen {
class ScreenCapturer;
}  // namespace screen

// The one piece of shared state. Lock order: `recorder_mutex` first, then the recorder's own
// locks (recording flag, then one other cell at a time); the transcript lock is innermost.
struct AppState {
  std::mutex recorder_mutex;
  // Empty until the first start of a recording, which creates it even when that start fails;
  // never emptied again.
  std::shared_ptr<audio::AudioRecorder> recorder;
};

struct App {
  Env env;  // snapshot of the environment taken at start-up
  // Folder of the executable (resources/ lies beside it in a build tree), or the system's reason
  // why the executable's path could not be read. Nothing falls back to the working folder: a
  // model in whatever folder the program happened to start from would be a silent surprise.
  Result<std::filesystem::path> exe_dir = std::filesystem::path();
  std::shared_ptr<EventSink> events;   // never blocks
  std::shared_ptr<TaskRunner> tasks;   // asynchronous commands and bridge tasks
  std::shared_ptr<Launcher> launcher;  // default handler for links and files
  std::shared_ptr<AppState> state;
  // Replaceable platform pieces; null means the real implementation.
  std::shared_ptr<audio::AudioBackends> audio_backends;
  std::shared_ptr<screen::ScreenCapturer> screen_capturer;

  // A handle with a null event sink, a fresh task runner, the real launcher and empty state.
  static App make(Env env, Result<std::filesystem::path> exe_dir);
  static App make(Env env, std::filesystem::path exe_dir);
};

}  // namespace kiv
