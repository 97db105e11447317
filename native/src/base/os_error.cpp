#include "base/os_error.h"

#include <cstring>

namespace kiv {

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU variant answers a pointer that may or may not be the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace kiv
