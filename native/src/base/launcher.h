#pragma once
// Opens a link or file with the desktop's default handler (xdg-open), handing it over as one
// argument without any shell. The launched program is not waited for and leaves no zombie.

#include <string>

#include "base/result.h"

namespace kiv {

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Status open(const std::string& target) = 0;
};

class XdgLauncher final : public Launcher {
 public:
  Status open(const std::string& target) override;
};

}  // namespace kiv
