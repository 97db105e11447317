#pragma once
// Answer of a command whose body is not part of this build yet.

namespace kiv {
inline constexpr const char* kNotAvailableText = "not available yet";
}
