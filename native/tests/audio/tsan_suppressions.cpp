// ThreadSanitizer allowances for the two libraries that the audio tests run uninstrumented. Both
// publish memory to their threads through atomics that ThreadSanitizer cannot see, so it reports
// races that cannot happen:
//  - ggml's workers hand results to each other through OpenMP barriers; only ggml's own frames
//    are excused.
//  - libpulse shares its mutexes, packets and strings between its main-loop thread and ours
//    through lock-free lists and reference counts of its own. Only reports whose access lies in
//    libpulse's common library (libpulsecommon) are excused; its mutexes still count as
//    synchronisation, and our callbacks, which libpulse.so calls, are still checked.
// They are built into the test programs, so no run needs a suppressions file of its own.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:/ggml/src/\n"
         "race:libpulsecommon\n";
}
#endif
