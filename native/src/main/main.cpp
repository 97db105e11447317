// Process entry: hands over to the start-up sequence. The command line is deliberately not read;
// no argument changes what the application does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "audio/whisper_engine.h"
#include "base/refusal_log.h"
#include "main/startup.h"
#include "main/wait_policy.h"

int main(int /*argc*/, char** argv) {
  // First of all, while nothing else has happened: whisper's workers must wait passively, and
  // libgomp only reads that at load, so this may execute the program again (same process id, same
  // arguments). If that fails, the program carries on with libgomp's default.
  kiv::restart_with_passive_wait_policy(argv, environ, std::cerr, ::execve);
  // Before any thread starts: whisper.cpp's first load writes to the environment.
  kiv::audio::prepare_whisper_runtime();
  const int status = kiv::run_application();
  // Closing the window ends the process at once. Detached threads (a transcription still draining
  // its queue, a pending ask) may still be running, so static destructors must not run under them.
  // The bridge is never stopped either, so the refusals it has counted but not yet reported are
  // printed here.
  kiv::flush_refusal_logs();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
