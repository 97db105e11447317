#pragma once
// Timing helpers shared by the benchmark programs.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

// The CPUs this process may run on (its affinity mask, which taskset and a container's cpuset
// narrow), in ascending order; empty when the mask cannot be read.
inline std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// "0,1,2" for {0, 1, 2}.
inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

// "2 CPUs (0,1) of 8 online": what a benchmark's figures had to run on. The count of CPUs online
// alone would overstate it under taskset, which is how the figures are pinned.
inline std::string cpus_text() {
  const std::vector<int> cpus = allowed_cpus();
  return std::to_string(cpus.size()) + " CPUs (" + cpu_list(cpus) + ") of " +
         std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " online";
}

// The line every benchmark starts with.
inline void print_cpus() { std::printf("may run on %s\n", cpus_text().c_str()); }

// The middle value; for an even count, the mean of the two middle values.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `warm_up` untimed calls of `step`, then the median of `runs` timed calls, in milliseconds.
inline double median_ms(int warm_up, int runs, const std::function<void()>& step) {
  for (int i = 0; i < warm_up; ++i) step();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    step();
    times.push_back(ms_since(begin));
  }
  return median(std::move(times));
}

// Runs the candidate and the reference in alternating rounds of `calls` calls each, so that a
// change in the machine's load during the run affects both alike; answers the medians per call
// in `Unit` (std::micro: microseconds). A step that takes an int is handed the call's index in
// its round.
template <class Unit, class F, class G>
std::pair<double, double> alternating_per_call(int rounds, int calls, F&& candidate,
                                               G&& reference) {
  auto call = [](auto& step, int i) {
    if constexpr (std::is_invocable_v<decltype(step), int>) {
      step(i);
    } else {
      step();
    }
  };
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      auto start = Clock::now();
      for (int i = 0; i < calls; ++i) which == 0 ? call(candidate, i) : call(reference, i);
      std::chrono::duration<double, Unit> took = Clock::now() - start;
      (which == 0 ? a : b).push_back(took.count() / calls);
    }
  }
  return {median(std::move(a)), median(std::move(b))};
}

// A long call's transcript: `words` words in lines of 17, the lines alternating between
// "[MIC] " and "[SYSTEM] ".
inline std::string make_transcript(int words) {
  constexpr int kWordsPerLine = 17;
  std::string text;
  for (int word = 0; word < words; ++word) {
    if (word % kWordsPerLine == 0) {
      if (word > 0) text += "\n";
      text += (word / kWordsPerLine) % 2 == 0 ? "[MIC] " : "[SYSTEM] ";
    } else {
      text += " ";
    }
    text += "word" + std::to_string(word % 997);
  }
  text += "\n";
  return text;
}

}  // namespace kiv::bench
