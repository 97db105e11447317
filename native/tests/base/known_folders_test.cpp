#include "base/known_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;

std::string shown(const Result<fs::path>& r) { return r.ok() ? r.value().string() : r.error(); }

// Each row is one environment; the three XDG base folders answer from it.
TEST(KnownFolders, BaseFoldersFollowXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* config;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ada"}}, "/home/ada/.config", "/home/ada/.local/share", "/home/ada/.cache"},
      {{{"HOME", "/home/ada"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_DATA_HOME", "/dat"},
        {"XDG_CACHE_HOME", "/cch"}},
       "/cfg",
       "/dat",
       "/cch"},
      // Relative or empty XDG values are ignored, as the base directory rules require.
      {{{"HOME", "/home/ada"},
        {"XDG_CONFIG_HOME", "relative/cfg"},
        {"XDG_DATA_HOME", ""},
        {"XDG_CACHE_HOME", "~/cache"}},
       "/home/ada/.config",
       "/home/ada/.local/share",
       "/home/ada/.cache"},
      // Without HOME only absolute XDG values help.
      {{{"XDG_DATA_HOME", "/dat"}}, "unknown path", "/dat", "unknown path"},
      {{}, "unknown path", "unknown path", "unknown path"},
      {{{"HOME", ""}}, "unknown path", "unknown path", "unknown path"},
      {{{"HOME", "home/ada"}}, "unknown path", "unknown path", "unknown path"},
  };
  for (const auto& c : cases) {
    Env env(c.vars);
    SCOPED_TRACE(c.config);
    EXPECT_EQ(shown(config_home(env)), c.config);
    EXPECT_EQ(shown(data_home(env)), c.data);
    EXPECT_EQ(shown(cache_home(env)), c.cache);
  }
}

// The documents folder comes from user-dirs.dirs in the config folder when it names one.
TEST(KnownFolders, DocumentsFolderFromUserDirs) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  Env env(std::map<std::string, std::string>{{"HOME", "/home/ada"},
                                             {"XDG_CONFIG_HOME", config.string()}});
  struct Case {
    const char* file;  // content of user-dirs.dirs, or nullptr for no file
    const char* documents;
  };
  const Case cases[] = {
      {nullptr, "/home/ada/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       "/home/ada/Dokumente"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My Files/Docs\"", "/home/ada/My Files/Docs"},
      // The shell's escapes inside the quotes stand for the character itself.
      {"XDG_DOCUMENTS_DIR=\"$HOME/say \\\"hi\\\" \\$x\"\n", "/home/ada/say \"hi\" $x"},
      // Later assignments win, as when the shell reads the file.
      {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"\n",
       "/home/ada/second"},
      // Values that name no usable folder fall back to ~/Documents.
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ada/Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", "/home/ada/Documents"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", "/home/ada/Documents"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/ada/Documents"},
      {"", "/home/ada/Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "<no file>");
    fs::remove(config / "user-dirs.dirs");
    if (c.file != nullptr) std::ofstream(config / "user-dirs.dirs") << c.file;
    EXPECT_EQ(shown(documents_dir(env)), c.documents);
  }
}

TEST(KnownFolders, DocumentsFolderNeedsHome) {
  EXPECT_EQ(shown(documents_dir(Env())), "unknown path");
  EXPECT_EQ(
      shown(documents_dir(Env(std::map<std::string, std::string>{{"XDG_CONFIG_HOME", "/cfg"}}))),
      "unknown path");
}

TEST(KnownFolders, ExecutableDirIsTheTestProgramsFolder) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(fs::exists(dir.value() / "tests_base"));
}

}  // namespace
}  // namespace kiv
