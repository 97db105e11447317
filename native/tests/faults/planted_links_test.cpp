// Another account that can write to a folder where the application writes may put links under
// the names the application is about to use. No writer may follow one: the file the link points
// at keeps its bytes and its mode, and the application's own file still arrives whole.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/model.h"
#include "audio/recorder.h"
#include "audio/transcript.h"
#include "core/config.h"
#include "core/secret_store.h"
#include "main/settings_commands.h"
#include "small_model.h"
#include "support/stand_in_server.h"
#include "support/temp_names.h"
#include "support/test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr mode_t kShared = 01777;   // like /tmp: everyone may add names, only owners remove them
constexpr mode_t kPassable = 0711;  // others may pass through to the shared folders
constexpr const char* kVictimText = "9 bytes!\n";
constexpr mode_t kVictimMode = 0640;

// An idle Secret Service, so the API key's master key goes to the key file in the settings folder.
class NoKeyring final : public secret::MasterKeyStore {
 public:
  Lookup lookup() override { return {State::kUnavailable, {}, "no keyring in this test"}; }
  Status store(const std::string&) override { return Err("no keyring in this test"); }
};

// Creates `links` pointing at `target` from a child process that has become `uid`. Answers false
// when the child could not become that user.
bool plant_links_as(uid_t uid, const std::vector<fs::path>& links, const fs::path& target) {
  // Everything the child needs is prepared here: after fork it makes system calls only.
  std::vector<std::string> names;
  for (const auto& link : links) names.push_back(link.string());
  const std::string to = target.string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    for (const auto& name : names) {
      if (::symlink(to.c_str(), name.c_str()) != 0) ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the other account could not plant its links";
  return true;
}

class PlantedLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting links as another account needs root";
    // The folders the application writes to, each one that another account can write to, on a
    // path that account can pass through.
    for (const fs::path& dir : {settings_dir, debug_dir, models_dir}) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), kShared);
      for (fs::path up = dir.parent_path(); up != root.path().parent_path();
           up = up.parent_path()) {
        ::chmod(up.c_str(), kPassable);
      }
    }
    fs::create_directories(victim.parent_path());
    std::ofstream(victim, std::ios::binary) << kVictimText;
    ::chmod(victim.c_str(), kVictimMode);
    if (!plant_links_as(kNobody, {models_dir / "probe"}, victim)) {
      GTEST_SKIP() << "cannot become uid " << kNobody << " here";
    }
    fs::remove(models_dir / "probe");
  }

  // Plants links to the victim under `names`. The application makes its own folders private
  // when it uses them, so each is opened to everyone again first: the links stand for what
  // another account put there before.
  void plant(const std::vector<fs::path>& names) const {
    for (const auto& name : names) ::chmod(name.parent_path().c_str(), kShared);
    EXPECT_TRUE(plant_links_as(kNobody, names, victim));
  }
  void plant_before_next_write(const std::vector<fs::path>& destinations) const {
    plant(next_temp_names(destinations, kPlanted));
  }

  void expect_victim_untouched(const char* writer) const {
    EXPECT_TRUE(read_file(victim) == kVictimText) << writer << " wrote through the link";
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kVictimMode) << writer;
  }

  static constexpr unsigned kPlanted = 4;
  TempDir root;
  App app = make_test_app(root.path());
  const fs::path settings_dir = root.path() / "config" / "kiv.system";
  const fs::path debug_dir = root.path() / "home" / "Documents" / audio::kDebugFolderName;
  const fs::path models_dir =
      root.path() / "bin" / audio::kResourcesFolderName / audio::kModelsFolderName;
  const fs::path victim = root.path() / "private" / "notes.txt";
  secret::ScopedSecretServiceOverride no_keyring{std::make_shared<NoKeyring>()};
};

TEST_F(PlantedLinksTest, NoWriterFollowsALinkPlantedUnderTheNameItUses) {
  // The settings file.
  plant_before_next_write({settings_dir / "config.json"});
  ASSERT_TRUE(config::save_crm_provider(app, "HUBSPOT").ok());
  expect_victim_untouched("config.json");
  EXPECT_EQ(config::get_crm_provider(app), "HUBSPOT");

  // The key file, written when the API key is first saved without a keyring.
  plant_before_next_write({settings_dir / secret::kKeyFileName});
  ::testing::internal::CaptureStderr();  // the notice that the key file stands in
  const auto key_saved = settings::save_api_key(app, "gsk_live_0123456789abcdef");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key_saved.ok()) << key_saved.error();
  expect_victim_untouched("master.key");
  EXPECT_EQ(settings::get_api_key(app), Json("gsk_live_0123456789abcdef"));

  // The transcript's debug copy, after a chunk and by a clear.
  const fs::path debug_file = debug_dir / audio::kDebugFileName;
  audio::Transcript transcript;
  transcript.text = "[MIC] private words ";
  plant_before_next_write({debug_file});
  audio::write_transcript_debug(app.env, transcript);
  expect_victim_untouched("the debug copy");
  EXPECT_NE(read_file(debug_file).find("private words"), std::string::npos);
  plant_before_next_write({debug_file});
  ASSERT_TRUE(audio::clear_transcript_impl(app).ok());
  expect_victim_untouched("a clear");
  EXPECT_EQ(read_file(debug_file), "");

  // The speech model's partial download, under its fixed name.
  const std::string model = small_model_bytes(1);
  ASSERT_FALSE(model.empty());
  StandInServer server;
  server.serve("GET", "/m.bin", 200, model, "application/octet-stream");
  const fs::path model_file = models_dir / audio::kModelFileName;
  plant({fs::path(model_file.string() + ".part")});
  const Status downloaded =
      audio::download_model_from(app, audio::ModelSource{server.url("/m.bin"), std::nullopt});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  expect_victim_untouched("the model download");
  EXPECT_EQ(read_file(model_file), model);
}

}  // namespace
}  // namespace kiv::testing
