// Process entry: hands over to the start-up sequence. The command line is deliberately not read;
// no argument changes what the application does.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "main/startup.h"

int main() {
  const int status = kiv::run_application();
  // Closing the window ends the process at once. Detached threads (a transcription still draining
  // its queue, a pending ask) may still be running, so static destructors must not run under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
