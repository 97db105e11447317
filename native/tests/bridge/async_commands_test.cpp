/*
 * Checks which links are passed to a launcher and in what form they reach the desktop. One test
 * swaps in a launcher that records its calls, which shows that refused links never get to it.
 * Another runs the real launcher against a fake xdg-open placed first on PATH, which writes its
 * arguments to a file for the test to read back.
 */
#include "main/async_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace kiv {
namespace {

using testing::TempDir;

class RecordingLauncher final : public Launcher {
 public:
  Status open(const std::string& target) override {
    std::lock_guard lock(m_mutex);
    opened.push_back(target);
    return outcome;
  }
  std::vector<std::string> opened;
  Status outcome;

 private:
  std::mutex m_mutex;
};

TEST(OpenExternalLink, OpensWebAndMailAddressesWholeAndRefusesTheRest) {
  TempDir dir;
  App app = testing::make_test_app(dir.path());
  auto launcher = std::make_shared<RecordingLauncher>();
  app.launcher = launcher;

  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/search?q=a&b=c&d=$(touch x)", true},
      {"http://127.0.0.1:5010/kiv/health", true},
      {"HTTPS://Example.com/", true},
      {"mailto:someone@example.com?subject=Hi&body=There", true},
      {"file:///etc/passwd", false},
      {"FILE:///usr/share/applications/xterm.desktop", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"https:relative", false},
      {"https://", false},
      {"mailto:", false},
      {"https://example.com/\nfile:///etc/passwd", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& [url, opens] : cases) {
    // One launcher serves the whole table, so links from earlier rows must go first or the exact
    // comparisons below would see them.
    launcher->opened.clear();
    Status result = open_external_link_impl(app, url);
    if (opens) {
      ASSERT_TRUE(result.ok()) << url << ": " << result.error();
      EXPECT_EQ(launcher->opened, std::vector<std::string>{url});
    } else {
      ASSERT_FALSE(result.ok()) << url;
      EXPECT_EQ(result.error(),
                "Refused to open the link: only http, https and mailto addresses are opened");
      EXPECT_TRUE(launcher->opened.empty()) << url;
    }
  }

  launcher->outcome = Err("No such file or directory (os error 2)");
  Status failed = open_external_link_impl(app, "https://example.com/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// The real launcher hands the link to xdg-open as one argument, without a shell in between.
TEST(OpenExternalLink, DesktopLauncherPassesTheLinkAsOneArgument) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir.path() / "argv.txt";
  {
    std::ofstream script(bin / "xdg-open");
    // Writing to .tmp and then renaming makes the record appear only once it is complete, so the
    // wait below cannot read half of it.
    script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '"
           << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string()
           << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fake directory goes in front to win the lookup; the old entries stay so that the script
  // can still find mv.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  App app = testing::make_test_app(dir.path());
  app.launcher = std::make_shared<XdgLauncher>();
  // A shell would end the command at & and ; and expand ${IFS} to whitespace, so the link would
  // arrive cut short.
  const std::string url = "https://example.com/a?x=1&y=2;touch${IFS}pwned";
  Status result = open_external_link_impl(app, url);
  // Restored before the assertion, because a failed ASSERT leaves the test at once and later tests
  // would inherit the changed PATH.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(result.ok()) << result.error();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The script may still be running when the call returns. If time runs out, both strings stay
  // empty and the checks fail.
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  std::string count;
  std::string argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, url);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(OpenFileDialog, AnswersAnEmptyArray) { EXPECT_EQ(dump_json(open_file_dialog_impl()), "[]"); }

}  // namespace
}  // namespace kiv
