// Placeholders until the bridge, the update check and the link opener land.
#include "base/not_available.h"
#include "main/async_commands.h"
#include "main/bridge.h"
#include "main/update_check.h"

namespace kiv {

std::uint16_t bridge_port_from(const std::optional<std::string>&) { return kDefaultBridgePort; }
Status start_bridge(const App&) { return {}; }
Result<Json> check_for_updates_impl(const App&) { return Err(kNotAvailableText); }
Status open_external_link_impl(const App&, const std::string&) { return Err(kNotAvailableText); }
Json open_file_dialog_impl() { return Json::array(); }

}  // namespace kiv
