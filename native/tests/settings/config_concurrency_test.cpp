#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/config.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

using SettingsConcurrencyTest = SettingsTest;

// The ask reads the settings on a worker thread while the page saves on the main thread. A reader
// must see the old or the new file, never a half-written one, which would decode as the default
// record and silently turn screenshots back on and drop the key.
TEST_F(SettingsConcurrencyTest, AReaderNeverSeesAHalfWrittenFile) {
  constexpr int kSaves = 40;
  // A large prompt makes each write take long enough for reads to land in the middle of it.
  const std::string prompt(64 * 1024, 'p');
  ASSERT_TRUE(config::save_custom_prompt(m_app, prompt).ok());
  config::Config record = config::load_config(m_app);
  record.enable_screenshots = false;
  record.groq_api_key = "gsk_concurrent";
  ASSERT_TRUE(config::save_config(m_app, record).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const config::Config seen = config::load_config(m_app);
      if (seen.enable_screenshots != false || seen.groq_api_key != "gsk_concurrent" ||
          !seen.groq_model || seen.custom_prompt.value_or("").size() < prompt.size()) {
        ++torn;
      }
      ++reads;
    }
  });
  for (int i = 0; i < kSaves; ++i) {
    Status saved = config::save_groq_model(m_app, "model-" + std::to_string(i));
    if (!saved.ok()) {
      ADD_FAILURE() << saved.error();
      break;
    }
  }
  while (reads.load() < 50) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace kiv::testing
