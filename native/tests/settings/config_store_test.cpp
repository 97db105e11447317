#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using config::Config;

constexpr const char* kFirstSaveGolden = R"({
  "groq_api_key": null,
  "custom_prompt": null,
  "downsample_screenshots": true,
  "groq_model": "meta-llama/llama-4-maverick-17b-128e-instruct",
  "enable_screenshots": true,
  "salesforce_client_id": null,
  "hubspot_client_id": null,
  "zoho_client_id": null,
  "dynamics_tenant_id": null,
  "dynamics_client_id": null,
  "crm_integration_enabled": null,
  "crm_provider": "HUBSPOT",
  "crm_object_type": null,
  "rag_enabled": false
})";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using ConfigStoreTest = SettingsTest;

TEST_F(ConfigStoreTest, WithoutAFileReadersGetTheDefaultsAndOnlyTheFolderIsCreated) {
  EXPECT_EQ(config::load_config(m_app), config::default_config());
  EXPECT_EQ(config::get_groq_model(m_app), "meta-llama/llama-4-maverick-17b-128e-instruct");
  EXPECT_EQ(config::get_crm_provider(m_app), std::nullopt);
  EXPECT_EQ(config::get_salesforce_client_id(m_app), std::nullopt);
  EXPECT_TRUE(fs::is_directory(settings_dir()));
  EXPECT_EQ(file_mode(settings_dir()), 0700u);
  EXPECT_FALSE(fs::exists(config_file()));
  auto path = config::config_path(m_app);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), config_file());
}

TEST_F(ConfigStoreTest, FirstSaveWritesTheExactLayoutPrivately) {
  ASSERT_TRUE(config::save_crm_provider(m_app, "HUBSPOT").ok());
  EXPECT_EQ(read_config(), kFirstSaveGolden);
  EXPECT_EQ(file_mode(config_file()), 0600u);
  // The temporary file is gone and nothing else was left behind.
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, SavesChangeOneFieldAndKeepTheOthersAsRead) {
  write_config(R"({"custom_prompt": "", "groq_model": "x", "extra": 1, "Rag_Enabled": true})");
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "").ok());
  Config expected;
  expected.custom_prompt = "";
  expected.groq_model = "x";
  expected.zoho_client_id = "";
  EXPECT_EQ(config::load_config(m_app), expected);
  // Unknown members are dropped by the save; absent fields are written as null, not defaulted.
  const std::string text = read_config();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("Rag_Enabled"), std::string::npos);
  EXPECT_NE(text.find("\"rag_enabled\": null\n}"), std::string::npos);
  EXPECT_NE(text.find("\"downsample_screenshots\": null,"), std::string::npos);

  ASSERT_TRUE(config::save_groq_model(m_app, "").ok());
  EXPECT_EQ(config::get_groq_model(m_app), "");
}

TEST_F(ConfigStoreTest, EveryAccessorReachesItsOwnField) {
  struct Accessor {
    const char* name;
    std::function<Status(const App&, const std::string&)> save;
    std::function<std::optional<std::string>(const App&)> get;
  };
  const std::vector<Accessor> accessors = {
      {"salesforce", config::save_salesforce_client_id, config::get_salesforce_client_id},
      {"hubspot", config::save_hubspot_client_id, config::get_hubspot_client_id},
      {"zoho", config::save_zoho_client_id, config::get_zoho_client_id},
      {"tenant", config::save_dynamics_tenant_id, config::get_dynamics_tenant_id},
      {"dynamics", config::save_dynamics_client_id, config::get_dynamics_client_id},
      {"provider", config::save_crm_provider, config::get_crm_provider},
      {"object", config::save_crm_object_type, config::get_crm_object_type},
      {"model", config::save_groq_model,
       [](const App& app) { return std::optional(config::get_groq_model(app)); }},
      {"prompt", config::save_custom_prompt,
       [](const App& app) { return config::load_config(app).custom_prompt; }},
  };
  for (const auto& a : accessors) ASSERT_TRUE(a.save(m_app, std::string(" ") + a.name).ok());
  for (const auto& a : accessors) EXPECT_EQ(a.get(m_app), std::string(" ") + a.name);
}

TEST_F(ConfigStoreTest, ControlAndNonAsciiCharactersSurviveTheFile) {
  const std::string prompt = "line one\nline two\t\"{}\" \\ /path \x01 caf\xC3\xA9";
  ASSERT_TRUE(config::save_custom_prompt(m_app, prompt).ok());
  EXPECT_NE(read_config().find(R"("line one\nline two\t\"{}\" \\ /path \u0001 caf)"
                               "\xC3\xA9\""),
            std::string::npos);
  EXPECT_EQ(config::load_config(m_app).custom_prompt, prompt);
}

TEST_F(ConfigStoreTest, UnusableFilesReadAsTheDefaultRecordAndStayUntouched) {
  const std::vector<std::string> unusable = {"not json",
                                             R"({"rag_enabled": "true", "custom_prompt": "kept?"})",
                                             R"({"rag_enabled": 1})",
                                             "{\"custom_prompt\": \"\xFF\"}",
                                             "\xEF\xBB\xBF{}",
                                             R"({"zoho_client_id": "a", "zoho_client_id": "a"})"};
  for (const auto& text : unusable) {
    write_config(text);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config::load_config(m_app), config::default_config()) << text;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_config(), text);
  }
}

TEST_F(ConfigStoreTest, ARejectedFileIsSetAsideBeforeTheSaveReplacesIt) {
  const std::string broken = R"({"rag_enabled": "true", "zoho_client_id": "old"})";
  write_config(broken);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();

  Config expected = config::default_config();
  expected.zoho_client_id = "zid";
  EXPECT_EQ(config::load_config(m_app), expected);

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(settings_dir())) {
    if (entry.path().filename().string().rfind("config.json.rejected-", 0) == 0) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos);

  // A second rejection within the same second keeps both files; a good file is never set aside.
  write_config("{oops");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid2").ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid3").ok());
  EXPECT_EQ(names_in(settings_dir()).size(), 3u);
}

TEST(ConfigStoreErrorTest, WriteFailuresAnswerTheSystemErrorText) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& root, App&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"config.json is a folder",
       [](const fs::path& root, App&) {
         fs::create_directories(root / "config/kiv.system/config.json/inside");
       },
       "Is a directory (os error 21)"},
      {"the settings folder cannot be created",
       [](const fs::path& root, App& app) {
         write_bytes(root / "plain-file", "x");
         app.env.set("XDG_CONFIG_HOME", (root / "plain-file").string());
       },
       "Not a directory (os error 20)"},
      {"no configuration folder is known",
       [](const fs::path&, App& app) {
         app.env.unset("XDG_CONFIG_HOME");
         app.env.unset("HOME");
       },
       "unknown path"},
  };
  for (const auto& c : cases) {
    TempDir root;
    App app = make_test_app(root.path());
    c.arrange(root.path(), app);
    Status saved = config::save_crm_provider(app, "HUBSPOT");
    ASSERT_FALSE(saved.ok()) << c.why;
    EXPECT_EQ(saved.error(), c.error) << c.why;
    EXPECT_EQ(config::load_config(app), config::default_config()) << c.why;
    auto path = config::config_path(app);
    if (path.ok()) {
      // The path itself was fine; the failed save left no temporary file behind.
      EXPECT_EQ(names_in(path->parent_path()), std::vector<std::string>{"config.json"}) << c.why;
    } else {
      EXPECT_EQ(path.error(), c.error) << c.why;
    }
  }
}

TEST_F(ConfigStoreTest, RagFlagLinesShowTheStoredValue) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string line;
  };
  const std::vector<Case> cases = {
      {nullptr,
       "Config: load_rag_enabled returning: false (from config.rag_enabled: Some(false))\n"},
      {R"({"rag_enabled": null})",
       "Config: load_rag_enabled returning: false (from config.rag_enabled: None)\n"},
      {R"({"rag_enabled": true})",
       "Config: load_rag_enabled returning: true (from config.rag_enabled: Some(true))\n"},
  };
  for (const auto& c : cases) {
    if (c.file) write_config(c.file);
    ::testing::internal::CaptureStdout();
    const bool enabled = config::load_rag_enabled(m_app);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(enabled, c.line.find("returning: true") != std::string::npos);
  }

  write_config("{}");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(config::save_rag_enabled(m_app, true).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Config: save_rag_enabled called with enabled: true, current config.rag_enabled: None\n"
            "Config: after setting, config.rag_enabled: Some(true)\n"
            "Config: save_config result: Ok(())\n");
  EXPECT_EQ(config::load_config(m_app).rag_enabled, true);
}

}  // namespace
}  // namespace kiv::testing
