// The speech-model file check that stands before whisper.cpp's loader: arbitrary bytes as the
// model file. Only the check runs here; the bytes are never handed to whisper.cpp itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "audio/model.h"
#include "fuzz_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path& model_file() {
  static const fs::path* file = [] {
    const std::string dir = kiv::fuzzing::private_folder("model-file").string();
    return new fs::path(fs::path(dir) / kiv::audio::kModelFileName);
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzzing::write_input(model_file(), data, size);
  const kiv::Status checked = kiv::audio::check_model_file(model_file());
  if (!checked.ok()) {
    if (checked.error().empty()) __builtin_trap();
    return 0;
  }
  // An accepted file ends exactly where its last tensor ends, so the same file one byte short
  // must be refused: whisper.cpp would read past its end.
  kiv::fuzzing::write_input(model_file(), data, size - 1);
  if (kiv::audio::check_model_file(model_file()).ok()) __builtin_trap();
  return 0;
}
