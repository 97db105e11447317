// Placeholder settings store: always the default record, nothing written.
#include "main/config.h"

#include "base/not_available.h"

namespace kiv::config {

// Answers each load with one fixed record, whichever App is passed, so load_rag_enabled yields
// false; the path and save calls return the not-available error, which callers must handle as an
// ordinary outcome.
Config default_config() {
  Config c;
  c.downsample_screenshots = true;
  c.groq_model = DEFAULT_GROQ_MODEL;
  c.enable_screenshots = true;
  c.rag_enabled = false;
  return c;
}
Result<std::filesystem::path> config_path(const App&) { return Err(kNotAvailableText); }
Config load_config(const App&) { return default_config(); }
Status save_config(const App&, const Config&) { return Err(kNotAvailableText); }
bool load_rag_enabled(const App& app) { return load_config(app).rag_enabled.value_or(false); }

}  // namespace kiv::config
