#pragma once
// Lines for the console. Several audio threads print at once; each line goes out in one write,
// so lines never interleave mid-way.

#include <cstdio>
#include <string>
#include <string_view>

namespace kiv::audio {

inline void write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

inline void print_line(std::string_view text) { write_line(stdout, text); }
inline void print_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace kiv::audio
