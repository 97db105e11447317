#pragma once
#include <string>

namespace kiv {

// "<strerror text> (os error N)", the form in which I/O failures reach the page.
std::string os_error_text(int errnum);

}  // namespace kiv
