/*
 * Runs the settings store against real files: what readers get when config.json is absent,
 * unusable or not a plain file, and what a save writes, keeps or sets aside. A save reads the
 * current record, changes one field and writes the whole record back, so most tests save first and
 * then look at both the reloaded record and the raw file. Fixture tests share m_app and its
 * settings folder, while the cases that rearrange the file system build their own folder and App.
 * Console output is compared word for word, so each capture is started just before the call it
 * covers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/config.h"
#include "settings_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using config::Config;

// The exact text of a first save: members in record order, two spaces of indent, null for absent
// fields and no line feed at the end. Only crm_provider comes from the save; the other values that
// are not null come from the default record.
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

using ConfigStoreTest = SettingsTest;

// Reading may create the settings folder but must not create config.json.
TEST_F(ConfigStoreTest, WithoutAFileReadersGetTheDefaultsAndOnlyTheFolderIsCreated) {
  EXPECT_EQ(config::load_config(m_app), config::default_config());
  EXPECT_EQ(config::get_groq_model(m_app), "meta-llama/llama-4-maverick-17b-128e-instruct");
  // The provider has no default, unlike the model, so it stays absent until something is saved.
  EXPECT_EQ(config::get_crm_provider(m_app), std::nullopt);
  EXPECT_EQ(config::get_salesforce_client_id(m_app), std::nullopt);
  EXPECT_TRUE(fs::is_directory(settings_dir()));
  // 0700 lets only the owner list or enter the folder.
  EXPECT_EQ(file_mode(settings_dir()), 0700u);
  EXPECT_FALSE(fs::exists(config_file()));
  auto path = config::config_path(m_app);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), config_file());
}

TEST_F(ConfigStoreTest, FirstSaveWritesTheExactLayoutPrivately) {
  ASSERT_TRUE(config::save_crm_provider(m_app, "HUBSPOT").ok());
  EXPECT_EQ(read_config(), kFirstSaveGolden);
  // The file can hold an API key, so nobody but its owner may read it.
  EXPECT_EQ(file_mode(config_file()), 0600u);
  // The temporary file is gone and nothing else was left behind.
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, SavesChangeOneFieldAndKeepTheOthersAsRead) {
  write_config(R"({"custom_prompt": "", "groq_model": "x", "extra": 1, "Rag_Enabled": true})");
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "").ok());
  // Starts from an empty Config, not default_config(): once a file is readable, its absent fields
  // stay absent and are not filled with defaults.
  Config expected;
  expected.custom_prompt = "";
  expected.groq_model = "x";
  expected.zoho_client_id = "";
  EXPECT_EQ(config::load_config(m_app), expected);
  // Unknown members are dropped by the save; absent fields are written as null, not defaulted.
  const std::string text = read_config();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("Rag_Enabled"), std::string::npos);
  // The closing brace right after this member shows that rag_enabled is written last, as in the
  // record order.
  EXPECT_NE(text.find("\"rag_enabled\": null\n}"), std::string::npos);
  EXPECT_NE(text.find("\"downsample_screenshots\": null,"), std::string::npos);

  // An empty model counts as a stored value, so the getter returns it and does not fall back to
  // the default model.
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
  // All fields are saved before any is read, so a saver that writes into another's field is caught
  // by the second loop. The leading space, as in " zoho", would reveal a value trimmed on the way.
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

// One bad member spoils the whole file: the custom_prompt beside the quoted boolean is not
// rescued.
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
    // A read falls back silently; the notice about an unusable file belongs to the save.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Reading must leave the file byte for byte as it was. It is set aside only when a save is
    // about to replace it.
    EXPECT_EQ(read_config(), text);
  }
}

TEST_F(ConfigStoreTest, ARejectedFileIsSetAsideBeforeTheSaveReplacesIt) {
  const std::string broken = R"({"rag_enabled": "true", "zoho_client_id": "old"})";
  write_config(broken);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();

  // After a rejection the save builds on the default record, so the old zoho_client_id is not
  // carried over, although its own member was well formed.
  Config expected = config::default_config();
  expected.zoho_client_id = "zid";
  EXPECT_EQ(config::load_config(m_app), expected);

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(settings_dir())) {
    // rfind with position 0 tests only the start of the name. The rest of the name varies, so the
    // test can't look for a fixed one.
    if (entry.path().filename().string().rfind("config.json.rejected-", 0) == 0) {
      aside.push_back(entry.path());
    }
  }
  // ASSERT, because aside[0] is used below.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  // Exactly one line feed means the notice is a single line, which must also name the file set
  // aside.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos);

  // A second rejection within the same second keeps both files; a good file is never set aside.
  write_config("{oops");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid2").ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config::save_zoho_client_id(m_app, "zid3").ok());
  // The three names are config.json and the two rejected files. The zid3 save found a good file
  // and added nothing.
  EXPECT_EQ(names_in(settings_dir()).size(), 3u);
}

// Entries of `dir` whose names hold `part`.
std::vector<fs::path> entries_with(const fs::path& dir, const std::string& part) {
  // Matches anywhere in the name, so files derived from config.json and from a link's target are
  // both found. Links are listed as entries themselves, even when they point nowhere.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(part) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Runs `work` on a thread of its own. Should it be stuck for a while, most likely in open() on a
// FIFO at `config`, opening the FIFO's write end (as often as needed) lets it go on, so that the
// test fails instead of hanging.
template <class Work>
auto within_deadline(const fs::path& config, Work work) {
  // The async policy forces a real thread. With the default policy the work could be deferred, and
  // wait_for would then report deferred each time and never ready.
  auto future = std::async(std::launch::async, work);
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on config.json after 5 s";
    do {
      // With O_NONBLOCK this open fails at once if nobody is reading the FIFO, so the helper can't
      // get stuck itself. When a reader is waiting, the open releases it and the close gives it
      // end of file.
      int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  // Hands on the work's result, or rethrows what it threw.
  return future.get();
}

void make_sparse_file(const fs::path& path, std::size_t size) {
  // Creates the file empty and then only sets its length, so an oversized file needs no data
  // written; its content reads as zeros.
  write_bytes(path, "");
  fs::resize_file(path, size);
}

TEST_F(ConfigStoreTest, FilesThatAreNotPlainAreReadSafelyAndKeptThroughASave) {
  const std::string old_text = R"({"zoho_client_id": "old"})";
  // One byte over the limit is the smallest size that must be refused, so an off-by-one in the
  // check shows.
  const std::size_t too_big = config::kMaxConfigBytes + 1;
  struct Case {
    const char* why;
    // Arranges config.json in the settings folder; `elsewhere` is another folder of the user's.
    std::function<void(const fs::path& config, const fs::path& elsewhere)> arrange;
    std::optional<std::string> zoho;  // what a reader sees; nullopt: the default record
    // True when config.json must still be the same link after the save, with the new text in the
    // link's target. False when it must end as a regular file.
    bool link_stays;
    fs::file_type aside;  // what was set aside; none when nothing was
    // True when the rejected file belongs beside the link's target instead of in the settings
    // folder.
    bool aside_elsewhere;
  };
  const auto none = fs::file_type::none;
  const std::vector<Case> cases = {
      {"a regular file",
       [&](const fs::path& config, const fs::path&) { write_bytes(config, old_text); }, "old",
       false, none, false},
      {"a link to a regular file",
       [&](const fs::path& config, const fs::path& elsewhere) {
         write_bytes(elsewhere / "tesmara.json", old_text);
         fs::create_symlink(elsewhere / "tesmara.json", config);
       },
       "old", true, none, false},
      {"a relative link to a link to a regular file",
       [&](const fs::path& config, const fs::path& elsewhere) {
         write_bytes(elsewhere / "tesmara.json", old_text);
         fs::create_symlink(elsewhere / "tesmara.json", config.parent_path() / "middle.json");
         // The link text is relative, so it resolves against the settings folder, not the working
         // directory. The save has to follow both links to reach tesmara.json.
         fs::create_symlink("middle.json", config);
       },
       "old", true, none, false},
      {"a FIFO",
       [](const fs::path& config, const fs::path&) {
         // Opening a FIFO for reading normally blocks until a writer comes, which is why the load
         // and the save below run under within_deadline.
         ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
       },
       std::nullopt, false, fs::file_type::fifo, false},
      {"a link to a FIFO",
       [](const fs::path& config, const fs::path& elsewhere) {
         ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
         // Here the link itself is set aside, still pointing at the pipe, and a regular file takes
         // its place.
         fs::create_symlink(elsewhere / "pipe", config);
       },
       std::nullopt, false, fs::file_type::symlink, false},
      {"a link to a device",
       [](const fs::path& config, const fs::path&) { fs::create_symlink("/dev/zero", config); },
       std::nullopt, false, fs::file_type::symlink, false},
      {"a link that points nowhere",
       [](const fs::path& config, const fs::path& elsewhere) {
         // The save must replace the dangling link, not write through it and so create
         // missing.json.
         fs::create_symlink(elsewhere / "missing.json", config);
       },
       std::nullopt, false, fs::file_type::symlink, false},
      // Left readable by others, as a copy or an old version may leave it: the copy set aside
      // is made the user's alone.
      {"a file over the size cap",
       [&](const fs::path& config, const fs::path&) {
         make_sparse_file(config, too_big);
         ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
       },
       std::nullopt, false, fs::file_type::regular, false},
      {"a link to a file over the size cap",
       [&](const fs::path& config, const fs::path& elsewhere) {
         make_sparse_file(elsewhere / "tesmara.json", too_big);
         ASSERT_EQ(::chmod((elsewhere / "tesmara.json").c_str(), 0644), 0);
         // Unlike the links above, this one leads to a regular file, so it stays. The oversized
         // target is set aside in its own folder and a new file takes its name.
         fs::create_symlink(elsewhere / "tesmara.json", config);
       },
       std::nullopt, true, fs::file_type::regular, true},
  };

  // One case per call, so that a failed assertion ends only its own case.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.why);
    TempDir root;
    App app = make_test_app(root.path());
    // Must match the place where the App from make_test_app looks for its settings, or the
    // arranged file would never be read.
    const fs::path config = root.path() / "config" / "kiv.system" / "config.json";
    // A folder name with a line feed, a carriage return and an escape code: where it is shown,
    // it is escaped and the notice stays one line.
    const fs::path elsewhere = root.path() / "dot\nfiles\x1b[31m\r";
    fs::create_directories(config.parent_path());
    fs::create_directories(elsewhere);
    c.arrange(config, elsewhere);
    // Noted before the save, so that the link can be compared afterwards, whether it stayed or was
    // set aside.
    const fs::path link_target = fs::is_symlink(config) ? fs::read_symlink(config) : fs::path();

    const Config before = within_deadline(config, [&] { return config::load_config(app); });
    EXPECT_EQ(before.zoho_client_id, c.zoho);
    // An absent zoho_client_id alone could also come from an empty record, so the whole record is
    // compared with the defaults.
    if (!c.zoho) {
      EXPECT_EQ(before, config::default_config());
    }

    ::testing::internal::CaptureStderr();
    // The save runs under the deadline as well, since it has to deal with the same FIFO or device
    // before it can write.
    const Status saved =
        within_deadline(config, [&] { return config::save_salesforce_client_id(app, "sf"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.ok()) << saved.error();

    const Config after = config::load_config(app);
    EXPECT_EQ(after.salesforce_client_id, "sf");
    // A value that could be read before must survive a save of another field; one that could not
    // stays absent.
    EXPECT_EQ(after.zoho_client_id, c.zoho);
    // ASSERT, because both branches below rely on the kind of entry found here.
    ASSERT_EQ(fs::is_symlink(config), c.link_stays);
    if (c.link_stays) {
      EXPECT_EQ(fs::read_symlink(config), link_target);
      EXPECT_NE(read_file(elsewhere / "tesmara.json").find("\"sf\""), std::string::npos);
    } else {
      // symlink_status does not follow links, so a link to a regular file would not pass as one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
      EXPECT_EQ(file_mode(config), 0600u);
    }

    // Nothing half-written is left beside config.json or beside a link's target.
    EXPECT_TRUE(entries_with(config.parent_path(), ".tmp-").empty());
    EXPECT_TRUE(entries_with(elsewhere, ".tmp-").empty());
    EXPECT_FALSE(fs::exists(elsewhere / "missing.json"));

    const auto aside_here = entries_with(config.parent_path(), ".rejected-");
    const auto aside_there = entries_with(elsewhere, ".rejected-");
    const auto& aside = c.aside_elsewhere ? aside_there : aside_here;
    // The folder where nothing is expected must hold no rejected file, so a copy in the wrong
    // place fails too.
    EXPECT_TRUE((c.aside_elsewhere ? aside_here : aside_there).empty());
    if (c.aside == none) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(err, "");
      return;
    }
    ASSERT_EQ(aside.size(), 1u);
    // The type is read without following links: a link must be set aside as a link, not as a copy
    // of what it points to.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside);
    if (c.aside == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(aside[0]), link_target);
    }
    if (c.aside == fs::file_type::regular) {
      // The size shows that the file was kept whole, and the mode that it went from 0644 to 0600.
      EXPECT_EQ(fs::file_size(aside[0]), too_big);
      EXPECT_EQ(file_mode(aside[0]), 0600u);
    }
    const std::string shown = c.aside_elsewhere
                                  ? fs::canonical(root.path()).string() +
                                        "/dot\\nfiles\\u{1b}[31m\\r/" + aside[0].filename().string()
                                  : aside[0].filename().string();
    EXPECT_EQ(err, "Config: config.json could not be read and was set aside as " + shown + "\n");
  };
  for (const auto& c : cases) check(c);
}

// Each case makes the save fail at a different point and expects the system's message with its
// error number: on Linux, 21 is EISDIR and 20 is ENOTDIR. Where no folder is known there is no
// system error, so the text has no number.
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
         // A regular file stands where a folder is needed, so nothing can be created below it.
         app.env.set("XDG_CONFIG_HOME", (root / "plain-file").string());
       },
       "Not a directory (os error 20)"},
      {"no configuration folder is known",
       [](const fs::path&, App& app) {
         // By the XDG convention an unset XDG_CONFIG_HOME falls back to a folder under HOME, so
         // both have to go.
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
    // Even where a save fails, a load still answers with the default record.
    EXPECT_EQ(config::load_config(app), config::default_config()) << c.why;
    auto path = config::config_path(app);
    // Only the first case has a usable path. There the folder named config.json must still be in
    // place, neither set aside nor replaced.
    if (path.ok()) {
      // The path itself was fine; the failed save left no temporary file behind.
      EXPECT_EQ(names_in(path->parent_path()), std::vector<std::string>{"config.json"}) << c.why;
    } else {
      // When the path can't be determined, config_path reports the same error as the save.
      EXPECT_EQ(path.error(), c.error) << c.why;
    }
  }
}

TEST_F(ConfigStoreTest, RagFlagLinesShowTheStoredValue) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string line;
  };
  // The line tells a stored value from an absent one although the result is the same: without a
  // file the default record gives Some(false), while an explicit null gives None, and both return
  // false.
  const std::vector<Case> cases = {
      {nullptr,
       "Config: load_rag_enabled returning: false (from config.rag_enabled: Some(false))\n"},
      {R"({"rag_enabled": null})",
       "Config: load_rag_enabled returning: false (from config.rag_enabled: None)\n"},
      {R"({"rag_enabled": true})",
       "Config: load_rag_enabled returning: true (from config.rag_enabled: Some(true))\n"},
  };
  for (const auto& c : cases) {
    // The case without a file has to come first, because the later ones leave config.json behind
    // in the shared folder.
    if (c.file) write_config(c.file);
    ::testing::internal::CaptureStdout();
    const bool enabled = config::load_rag_enabled(m_app);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // The expected result is taken from the line itself, so the printed and the returned value
    // must agree.
    EXPECT_EQ(enabled, c.line.find("returning: true") != std::string::npos);
  }

  // An empty object leaves rag_enabled absent, which is why the first line below shows None before
  // the change and the second Some(true) after it.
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
