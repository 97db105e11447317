// Writes a small random-weight whisper model, for end-to-end tests that need a model beside the
// application: make_test_model <path>
#include <iostream>

#include "support/whisper_test_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_test_model <path>" << std::endl;
    return 2;
  }
  const std::filesystem::path path = argv[1];
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (auto written = kiv::testing::write_whisper_test_model(path); !written) {
    std::cerr << written.error() << std::endl;
    return 1;
  }
  return 0;
}
