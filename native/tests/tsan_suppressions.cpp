// ThreadSanitizer allowances for the libraries that every test program runs uninstrumented. They
// publish memory to other threads through atomics or one-time initialisation that ThreadSanitizer
// cannot see, so it reports races that cannot happen:
//  - ggml's workers hand results to each other through OpenMP barriers; only ggml's own frames
//    are excused.
//  - libpulse shares its mutexes, packets and strings between its main-loop thread and ours
//    through lock-free lists and reference counts of its own. Only reports whose access lies in
//    libpulse's common library (libpulsecommon) are excused; its mutexes still count as
//    synchronisation, and our callbacks, which libpulse.so calls, are still checked.
//  - cpp-httplib builds function-local tables (the request methods it accepts, for one) on the
//    first request a worker parses; the next worker reads them through the compiler's inline
//    guard check, which ThreadSanitizer does not see in an uninstrumented library. Only the calls
//    the library itself makes (string compares, copies) are left unchecked; our handlers, which
//    it calls, are still checked.
// They are built into every test program, so no run needs a suppressions file of its own.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:/ggml/src/\n"
         "race:libpulsecommon\n"
         "called_from_lib:libcpp-httplib.so\n";
}
#endif
