/*
 * Checks the settings commands against a real config.json in a temporary folder. One table pairs
 * each getter with its answer for an absent value, and a second pairs each saver with the getter
 * that must return its value, joined by the getter's name. Failing saves are provoked by putting a
 * folder where the file belongs. Some commands print to stdout, so the tests capture it, either to
 * keep the test log quiet or to compare the lines word for word.
 */
#include "main/settings_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "groq/ask.h"
#include "core/config.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Getter = std::function<Json(const App&)>;

// The name serves for messages and is also the key by which the saver test finds the getter, so it
// has to match the text used there exactly.
struct GetterCase {
  const char* name;
  Getter get;
  Json absent;  // the answer when nothing is stored
};

// The static vector is built on the first call and shared afterwards. The saver test relies on
// this: it takes begin() and end() from separate calls, which must refer to the same vector.
const std::vector<GetterCase>& getters() {
  static const std::vector<GetterCase> cases = {
      {"get_api_key", settings::get_api_key, nullptr},
      {"get_custom_prompt", settings::get_custom_prompt, groq::DEFAULT_PROMPT},
      {"get_groq_model", settings::get_groq_model, "meta-llama/llama-4-maverick-17b-128e-instruct"},
      {"get_enable_screenshots", settings::get_enable_screenshots, true},
      {"get_salesforce_client_id", settings::get_salesforce_client_id, nullptr},
      {"get_hubspot_client_id", settings::get_hubspot_client_id, nullptr},
      {"get_zoho_client_id", settings::get_zoho_client_id, nullptr},
      {"get_dynamics_tenant_id", settings::get_dynamics_tenant_id, nullptr},
      {"get_dynamics_client_id", settings::get_dynamics_client_id, nullptr},
      {"get_crm_integration_enabled", settings::get_crm_integration_enabled, false},
      {"get_crm_provider", settings::get_crm_provider, nullptr},
      {"get_crm_object_type", settings::get_crm_object_type, nullptr},
      {"get_rag_enabled", settings::get_rag_enabled, false},
  };
  return cases;
}

using SettingsCommandsTest = SettingsTest;

// A null answer tells the caller that nothing is stored, while settings with a default answer with
// that default instead. The prompt, the model and the screenshot flag are of the second kind.
TEST_F(SettingsCommandsTest, GettersApplyTheirRuleForAbsentValues) {
  // No file (default record), an empty object (every field absent) and explicit nulls must give
  // the same answers.
  for (const char* file : {static_cast<const char*>(nullptr), "{}",
                           R"({"groq_api_key": null, "custom_prompt": null, "groq_model": null,
                               "enable_screenshots": null, "crm_provider": null,
                               "crm_integration_enabled": null, "rag_enabled": null})"}) {
    // The null entry has to stay first: the fixture starts without a config file, and once a later
    // round has written one, the case of no file cannot come back.
    if (file != nullptr) write_config(file);
    ::testing::internal::CaptureStdout();
    for (const auto& g : getters()) {
      EXPECT_EQ(g.get(m_app), g.absent) << g.name << " with " << (file ? file : "no file");
    }
    ::testing::internal::GetCapturedStdout();
  }
}

// Saves through each command in turn, then reads everything back through the getters.
TEST_F(SettingsCommandsTest, EachSaverStoresExactlyItsArgument) {
  struct SaverCase {
    const char* name;
    std::function<Result<Json>(const App&)> save;
    const char* getter;
    Json value;
  };
  // The values are picked to expose any tidying on the way. " key " and "sf " would show trimming,
  // "lower" a change of case, and the empty prompt and model must come back empty and not as the
  // default. Each flag is the opposite of its absent answer, such as false for screenshots, so a
  // save that did nothing would be noticed.
  const std::vector<SaverCase> savers = {
      {"save_api_key", [](const App& a) { return settings::save_api_key(a, " key "); },
       "get_api_key", " key "},
      {"save_custom_prompt", [](const App& a) { return settings::save_custom_prompt(a, ""); },
       "get_custom_prompt", ""},
      {"save_groq_model", [](const App& a) { return settings::save_groq_model(a, ""); },
       "get_groq_model", ""},
      {"save_enable_screenshots",
       [](const App& a) { return settings::save_enable_screenshots(a, false); },
       "get_enable_screenshots", false},
      {"save_salesforce_client_id",
       [](const App& a) { return settings::save_salesforce_client_id(a, "sf "); },
       "get_salesforce_client_id", "sf "},
      {"save_hubspot_client_id",
       [](const App& a) { return settings::save_hubspot_client_id(a, "hs"); },
       "get_hubspot_client_id", "hs"},
      {"save_zoho_client_id", [](const App& a) { return settings::save_zoho_client_id(a, "zo"); },
       "get_zoho_client_id", "zo"},
      {"save_dynamics_tenant_id",
       [](const App& a) { return settings::save_dynamics_tenant_id(a, "dt"); },
       "get_dynamics_tenant_id", "dt"},
      {"save_dynamics_client_id",
       [](const App& a) { return settings::save_dynamics_client_id(a, "dc"); },
       "get_dynamics_client_id", "dc"},
      {"save_crm_integration_enabled",
       [](const App& a) { return settings::save_crm_integration_enabled(a, true); },
       "get_crm_integration_enabled", true},
      {"save_crm_provider", [](const App& a) { return settings::save_crm_provider(a, "lower"); },
       "get_crm_provider", "lower"},
      {"save_crm_object_type",
       [](const App& a) { return settings::save_crm_object_type(a, "Contact"); },
       "get_crm_object_type", "Contact"},
      {"save_rag_enabled", [](const App& a) { return settings::save_rag_enabled(a, true); },
       "get_rag_enabled", true},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& s : savers) {
    auto answer = s.save(m_app);
    // Must stop the test on failure, because the next line takes the value out of the result.
    ASSERT_TRUE(answer.ok()) << s.name << ": " << answer.error();
    EXPECT_EQ(answer.value(), Json(nullptr)) << s.name;
  }
  // Read back only after every save, so a saver that touches a neighbour's field shows up.
  for (const auto& s : savers) {
    // The names are compared as std::string, since comparing two const char pointers would compare
    // addresses and not text.
    auto g = std::find_if(getters().begin(), getters().end(),
                          [&](const GetterCase& c) { return std::string(c.name) == s.getter; });
    // Guards the dereference below: a misspelled getter name in the table ends the test here.
    ASSERT_NE(g, getters().end());
    EXPECT_EQ(g->get(m_app), s.value) << s.getter;
  }
  ::testing::internal::GetCapturedStdout();
  // The field without a command is carried along untouched.
  EXPECT_EQ(config::load_config(m_app).downsample_screenshots, true);
}

// Only a stored boolean false turns the flag off. The text "false" has the wrong type and makes
// the whole file count as rejected, so the flag comes from the default record and reads true.
TEST_F(SettingsCommandsTest, ScreenshotFlagReadsTrueUnlessFalseIsStored) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"enable_screenshots": null})", true},
      {R"({"rag_enabled": true})", true},
      {R"({"enable_screenshots": false})", false},
      {R"({"enable_screenshots": "false"})", true},  // rejected file: default record
  };
  for (const auto& [file, expected] : cases) {
    write_config(file);
    EXPECT_EQ(settings::get_enable_screenshots(m_app), Json(expected)) << file;
  }
}

TEST_F(SettingsCommandsTest, SaversAnswerTheSaveErrorTextAndKeepTheFolderAsItWas) {
  // A folder at the path of config.json makes the write fail whatever rights the test runs with,
  // which a read-only file would not do for root.
  fs::create_directories(config_file());
  // A sample of the savers, with text and flag arguments and with the API key, which takes the
  // extra step of being sealed before the write.
  const std::vector<std::function<Result<Json>(const App&)>> savers = {
      [](const App& a) { return settings::save_api_key(a, "k"); },
      [](const App& a) { return settings::save_enable_screenshots(a, true); },
      [](const App& a) { return settings::save_crm_integration_enabled(a, true); },
      [](const App& a) { return settings::save_dynamics_tenant_id(a, "t"); },
  };
  for (const auto& save : savers) {
    auto answer = save(m_app);
    ASSERT_FALSE(answer.ok());
    // Error 21 is EISDIR on Linux. The savers pass the text of the failed write on as it is, so it
    // is compared in full.
    EXPECT_EQ(answer.error(), "Is a directory (os error 21)");
  }
  // The failed saves must not have replaced or removed what stood at the path.
  EXPECT_TRUE(fs::is_directory(config_file()));
}

// Compares stdout as a whole, so a missing, additional or swapped line fails the test. The order
// shows the layers: on a save the shell line comes first, the config lines follow, and the shell
// closes with the result.
TEST_F(SettingsCommandsTest, RagCommandsPrintTheirLinesInOrder) {
  ::testing::internal::CaptureStdout();
  // No file exists yet, and the printed Some(false) shows that the default record holds an
  // explicit false for this field and not an absent value.
  EXPECT_EQ(settings::get_rag_enabled(m_app), Json(false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Config: load_rag_enabled returning: false (from config.rag_enabled: Some(false))\n"
            "kiv-shell: get_rag_enabled called, returning: false\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(settings::save_rag_enabled(m_app, true).value(), Json(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "kiv-shell: save_rag_enabled called with enabled: true\n"
            "Config: save_rag_enabled called with enabled: true, current config.rag_enabled: "
            "Some(false)\n"
            "Config: after setting, config.rag_enabled: Some(true)\n"
            "Config: save_config result: Ok(())\n"
            "kiv-shell: save_rag_enabled result: Ok(())\n");

  // The save above created the file, and it has to be removed before a folder can take its name.
  fs::remove(config_file());
  fs::create_directories(config_file());
  ::testing::internal::CaptureStdout();
  auto failed = settings::save_rag_enabled(m_app, false);
  // The value before the change reads Some(false) although true was saved a moment ago: the file
  // that held it is gone, a folder cannot be loaded, and the default record takes over. The new
  // value is set and printed before the write is tried, so the failure appears only in the last
  // two lines.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "kiv-shell: save_rag_enabled called with enabled: false\n"
            "Config: save_rag_enabled called with enabled: false, current config.rag_enabled: "
            "Some(false)\n"
            "Config: after setting, config.rag_enabled: Some(false)\n"
            "Config: save_config result: Err(\"Is a directory (os error 21)\")\n"
            "kiv-shell: save_rag_enabled result: Err(\"Is a directory (os error 21)\")\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace kiv::testing
