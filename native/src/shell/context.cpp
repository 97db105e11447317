#include "shell/shell.h"

namespace kiv::shell {

// Every value is a constant of this program; nothing is read at run time.
AppContext build_context() { return AppContext{}; }

}  // namespace kiv::shell
