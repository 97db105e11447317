#pragma once
// The local HTTP bridge on 127.0.0.1 (BRIDGE_PORT, default 5010).

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "main/app.h"

namespace kiv {

inline constexpr std::uint16_t kDefaultBridgePort = 5010;

// The port that a BRIDGE_PORT value selects (unset or invalid: 5010).
std::uint16_t bridge_port_from(const std::optional<std::string>& value);

// Binds 127.0.0.1 on the port and starts the bridge thread. On a bind failure it answers the
// failure text ("Bridge bind failed on 127.0.0.1:PORT: ..."); start-up then ends the process.
Status start_bridge(const App& app);

}  // namespace kiv
