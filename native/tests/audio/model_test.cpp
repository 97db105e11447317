#include "audio/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/audio.h"
#include "audio/channel.h"
#include "audio/transcriber.h"
#include "audio/transcript.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"
#include "support/whisper_test_model.h"

namespace kiv::audio {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::RecordingEventSink;
using kiv::testing::StandInServer;
using kiv::testing::TempDir;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A small but whole model file, made once.
const std::string& small_model() {
  static const std::string bytes = [] {
    TempDir dir;
    kiv::testing::WhisperTestModelShape shape;
    shape.n_audio_state = shape.n_text_state = 8;
    shape.n_audio_head = shape.n_text_head = 1;
    shape.n_audio_ctx = 16;
    shape.n_text_ctx = 16;
    EXPECT_TRUE(kiv::testing::write_whisper_test_model(dir.path() / "m.bin", shape).ok());
    return read_file(dir.path() / "m.bin");
  }();
  return bytes;
}

// The same model with another file type in its header (the int32 after the magic and the ten
// hyper-parameters).
std::string with_file_type(std::string model, std::int32_t type) {
  constexpr std::size_t kFileTypeOffset = 4 + 10 * 4;
  std::memcpy(model.data() + kFileTypeOffset, &type, sizeof type);
  return model;
}

// Waits up to ten seconds for a file to reach `size` bytes (a missing file counts as empty).
void wait_for_size(const fs::path& path, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::error_code ec;
    const std::uintmax_t now = fs::file_size(path, ec);
    if ((!ec && now >= size) || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string sha1_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir.path() / "f", bytes);
  // The checksum rule is checked against a value computed independently of the code under test.
  std::string command = "sha1sum '" + (dir.path() / "f").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char out[41] = {};
  EXPECT_EQ(fread(out, 1, 40, pipe), 40u);
  pclose(pipe);
  return std::string(out, 40);
}

// A program run from its build tree: the executable's folder holds resources/.
// Runs a transcription thread whose channel is already closed; answers what it wrote to standard
// output and standard error.
std::pair<std::string, std::string> run_transcription_thread(const App& app) {
  ChannelPair channel = make_audio_channel();
  channel.sender.reset();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  transcription_thread(app, std::move(channel.receiver), std::make_shared<Transcript>(),
                       make_whisper_transcriber());
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(out), ::testing::internal::GetCapturedStderr()};
}

class ModelFile : public ::testing::Test {
 protected:
  fs::path model() const {
    return dir.path() / "bin" / "resources" / "models" / "ggml-base.en.bin";
  }
  fs::path part() const { return fs::path(model().string() + ".part"); }

  TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  App app = kiv::testing::make_test_app(dir.path(), sink);
};

TEST_F(ModelFile, OnlyAWholeModelCounts) {
  const std::string& whole = small_model();
  struct Case {
    const char* name;
    std::string content;
    bool whole;
  };
  const Case cases[] = {
      {"generated model", whole, true},
      {"one byte short", whole.substr(0, whole.size() - 1), false},
      {"cut inside the vocabulary", whole.substr(0, 2000), false},
      {"one byte extra", whole + "x", false},
      {"magic only", whole.substr(0, 4), false},
      {"empty", "", false},
      {"html page", "<!DOCTYPE html><html><body>Not here</body></html>", false},
      // File types ggml does not know: its type conversion would abort the process.
      {"file type 4", with_file_type(whole, 4), false},
      {"file type 5", with_file_type(whole, 5), false},
      {"file type 6", with_file_type(whole, 6), false},
      {"file type 6 with a quantisation version", with_file_type(whole, 2006), false},
      {"file type from a newer release", with_file_type(whole, 99), false},
  };
  for (const Case& c : cases) {
    write_file(model(), c.content);
    EXPECT_EQ(check_model_file(model()).ok(), c.whole) << c.name;
    EXPECT_EQ(check_model_status_impl(app), c.whole) << c.name;
  }
  fs::remove(model());
  EXPECT_FALSE(check_model_status_impl(app));
  fs::create_directories(model());
  EXPECT_FALSE(check_model_status_impl(app)) << "a folder is no model";
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(ModelFile, StatusDoesNotCreateFolders) {
  EXPECT_FALSE(check_model_status_impl(app));
  EXPECT_FALSE(fs::exists(model().parent_path()));
}

// The transcription thread checks the file before whisper.cpp sees it: an unknown type ends the
// thread with its load failure, and the process goes on.
TEST_F(ModelFile, UnknownFileTypeEndsOnlyTheTranscriptionThread) {
  write_file(model(), with_file_type(small_model(), 5));
  const auto [out, err] = run_transcription_thread(app);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "CRITICAL: Failed to load Whisper model: Failed to create a new whisper context.\n");
}

// Without /proc the executable's path cannot be read. Nothing falls back to the working folder:
// the status is false, the download fails with the system's text, and the transcription thread
// says why it ends.
TEST_F(ModelFile, UnreadableExecutablePathIsReportedNotGuessed) {
  const std::string reason = "No such file or directory (os error 2)";
  app.exe_dir = Err(reason);
  StandInServer server;
  server.serve("GET", "/m.bin", 200, small_model(), "application/octet-stream");
  app.env.set("KIV_MODEL_URL", server.url("/m.bin"));
  write_file(model(), small_model());  // a model in a guessed folder must not count

  EXPECT_FALSE(check_model_status_impl(app));
  const Status status = download_model_impl(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), reason);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "data"));

  const auto [out, err] = run_transcription_thread(app);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Failed to get exe path: " + reason + "\n");
}

// An installed program: bin/ holds only the executable, so the model lives in the user's data
// folder, and the download puts it there and nowhere near bin/.
TEST(InstalledModelPath, TheModelLivesInTheUsersDataFolder) {
  TempDir dir;
  auto sink = std::make_shared<RecordingEventSink>();
  App app = kiv::testing::make_test_app(dir.path(), sink);
  fs::remove(dir.path() / "bin" / "resources");
  const fs::path data_model = dir.path() / "data" / "Tesmara" / "models" / "ggml-base.en.bin";
  ASSERT_EQ(model_path(app).value_or({}), data_model);
  EXPECT_FALSE(check_model_status_impl(app));

  StandInServer server;
  server.serve("GET", "/m.bin", 200, small_model(), "application/octet-stream");
  app.env.set("KIV_MODEL_URL", server.url("/m.bin"));
  const Status status = download_model_impl(app);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(data_model), small_model());
  EXPECT_TRUE(check_model_status_impl(app));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "resources"));

  // Without XDG_DATA_HOME the data folder is ~/.local/share; without HOME as well there is none.
  app.env.unset("XDG_DATA_HOME");
  EXPECT_EQ(model_path(app).value_or({}),
            dir.path() / "home" / ".local" / "share" / "Tesmara" / "models" / "ggml-base.en.bin");
  app.env.unset("HOME");
  const auto none = model_path(app);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kTextNoDataFolder);
  EXPECT_FALSE(check_model_status_impl(app));
  EXPECT_EQ(download_model_impl(app).error(), kTextNoDataFolder);

  // A resources/ folder beside the executable (a build tree) takes the model back beside it.
  app.env.set("HOME", (dir.path() / "home").string());
  fs::create_directories(dir.path() / "bin" / "resources");
  EXPECT_EQ(model_path(app).value_or({}),
            dir.path() / "bin" / "resources" / "models" / "ggml-base.en.bin");
}

TEST(ModelSourceChoice, BuiltInAddressUnlessOverridden) {
  Env env;
  ModelSource source = model_download_source(env);
  EXPECT_EQ(source.url, kBuiltInModelUrl);
  EXPECT_EQ(source.sha1, std::optional<std::string>("137c40403d78fd54d454da0f9bd998f78703390c"));
  env.set("KIV_MODEL_URL", "http://127.0.0.1:9/m.bin");
  source = model_download_source(env);
  EXPECT_EQ(source.url, "http://127.0.0.1:9/m.bin");
  EXPECT_EQ(source.sha1, std::nullopt);
}

// Checks, at the moment "model-download-complete" arrives, that the model is already in place.
class CompletionCheckingSink final : public EventSink {
 public:
  CompletionCheckingSink(fs::path model, std::shared_ptr<RecordingEventSink> inner)
      : m_model(std::move(model)), m_inner(std::move(inner)) {}
  void emit(const std::string& name, const Json& payload) override {
    if (name == kEventDownloadComplete) {
      model_in_place = check_model_file(m_model).ok() && !fs::exists(m_model.string() + ".part");
    }
    m_inner->emit(name, payload);
  }
  bool model_in_place = false;

 private:
  fs::path m_model;
  std::shared_ptr<RecordingEventSink> m_inner;
};

TEST_F(ModelFile, DownloadReportsProgressAndCompletesOnlyWithTheModelInPlace) {
  StandInServer server;
  server.serve("GET", "/ggml-base.en.bin", 200, small_model(), "application/octet-stream");
  auto checking = std::make_shared<CompletionCheckingSink>(model(), sink);
  app.events = checking;
  app.env.set("KIV_MODEL_URL", server.url("/ggml-base.en.bin"));

  const Status status = download_model_impl(app);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(model()), small_model());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(checking->model_in_place);

  const auto events = sink->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().name, "model-download-complete");
  EXPECT_TRUE(events.back().payload.is_null());
  int last = -1;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].name, "model-download-progress");
    const int percent = events[i].payload.get<int>();
    EXPECT_GE(percent, last);
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_TRUE(check_model_status_impl(app));
}

TEST_F(ModelFile, DownloadWithoutAnnouncedLengthSendsNoProgress) {
  StandInServer server;
  const std::string body = small_model();
  server.on("GET", "/m.bin", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [body](std::size_t offset, httplib::DataSink& out) {
          const std::size_t n = std::min<std::size_t>(65'536, body.size() - offset);
          out.write(body.data() + offset, n);
          if (offset + n == body.size()) out.done();
          return true;
        });
  });
  ASSERT_TRUE(download_model_from(app, {server.url("/m.bin"), std::nullopt}).ok());
  EXPECT_TRUE(sink->named("model-download-progress").empty());
  EXPECT_EQ(sink->named("model-download-complete").size(), 1u);
  EXPECT_EQ(read_file(model()), small_model());
}

TEST_F(ModelFile, ChecksumOfTheBuiltInAddressIsEnforced) {
  StandInServer server;
  server.serve("GET", "/m.bin", 200, small_model(), "application/octet-stream");
  EXPECT_TRUE(download_model_from(app, {server.url("/m.bin"), sha1_of(small_model())}).ok());
  EXPECT_EQ(read_file(model()), small_model());
}

TEST_F(ModelFile, FailedDownloadsLeaveNoModelAndNoPartialFile) {
  const std::string& body = small_model();
  StandInServer server;
  server.serve("GET", "/html", 200, "<!DOCTYPE html><html><body>Sign in</body></html>",
               "text/html");
  server.serve("GET", "/short", 200, body.substr(0, body.size() / 2), "application/octet-stream");
  server.serve("GET", "/whole", 200, body, "application/octet-stream");
  server.on("GET", "/dropped", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               if (offset >= body.size() / 2) return false;  // hang up
                               out.write(body.data() + offset, body.size() / 2);
                               return true;
                             });
  });
  struct Case {
    const char* name;
    ModelSource source;
    const char* error_part;
  };
  const Case cases[] = {
      {"404", {server.url("/missing"), std::nullopt}, "404 Not Found"},
      {"html page", {server.url("/html"), std::nullopt}, "not a whisper model"},
      {"short body", {server.url("/short"), std::nullopt}, "not a whisper model"},
      {"wrong checksum", {server.url("/whole"), std::string(40, '0')}, "checksum"},
      {"dropped connection", {server.url("/dropped"), std::nullopt}, ""},
      {"refused connection",
       {"http://127.0.0.1:" + std::to_string(StandInServer::closed_port()) + "/m.bin",
        std::nullopt},
       ""},
      {"plain http elsewhere", {"http://example.com/m.bin", std::nullopt}, "https"},
  };
  for (const bool earlier_model : {false, true}) {
    for (const Case& c : cases) {
      fs::remove(model());
      if (earlier_model) write_file(model(), "an earlier model");
      const Status status = download_model_from(app, c.source);
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_NE(status.error().find(c.error_part), std::string::npos)
          << c.name << ": " << status.error();
      EXPECT_FALSE(fs::exists(part())) << c.name;
      if (earlier_model) {
        EXPECT_EQ(read_file(model()), "an earlier model") << c.name;
      } else {
        EXPECT_FALSE(fs::exists(model())) << c.name;
      }
    }
  }
  EXPECT_TRUE(sink->named("model-download-complete").empty());
}

// An error answer is refused on its status, before a byte of it is written or counted: a 404 page
// that announces its length must not move the progress bar.
TEST_F(ModelFile, ErrorAnswersSendNoProgress) {
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(100'000, 'x') + "</body>";
  StandInServer server;
  const std::pair<int, const char*> answers[] = {
      {404, "Download failed: 404 Not Found"},
      {403, "Download failed: 403 Forbidden"},
      {500, "Download failed: 500 Internal Server Error"},
  };
  for (const auto& [code, text] : answers) {
    server.serve("GET", "/m.bin", code, page, "text/html");
    const Status status = download_model_from(app, {server.url("/m.bin"), std::nullopt});
    ASSERT_FALSE(status.ok()) << code;
    EXPECT_EQ(status.error(), text);
    EXPECT_TRUE(sink->events().empty()) << code;
    EXPECT_FALSE(fs::exists(part())) << code;
    EXPECT_FALSE(fs::exists(model())) << code;
  }
}

// Serves the model in two halves and holds the second back until released, so a test can act
// while a download is under way.
class HeldDownload {
 public:
  explicit HeldDownload(StandInServer& server, std::string body) : m_body(std::move(body)) {
    server.on("GET", "/m.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          m_body.size(), "application/octet-stream",
          [this](std::size_t offset, std::size_t, httplib::DataSink& out) {
            const std::size_t half = m_body.size() / 2;
            if (offset == 0) return out.write(m_body.data(), half);
            std::unique_lock lock(m_mutex);
            if (!m_released.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; })) {
              return false;
            }
            lock.unlock();
            if (m_before_rest) m_before_rest();
            return out.write(m_body.data() + offset, m_body.size() - offset);
          });
    });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_released.notify_all();
  }
  // Runs on the server's thread after the first half was sent, before the rest goes out.
  void before_rest(std::function<void()> action) { m_before_rest = std::move(action); }

 private:
  std::string m_body;
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_open = false;
  std::function<void()> m_before_rest;
};

// The page reloaded mid-download asks again: the second download is refused before it touches
// anything, and the first one finishes with the whole model.
TEST_F(ModelFile, SecondDownloadWhileOneRunsIsRefused) {
  StandInServer server;
  HeldDownload held(server, small_model());
  app.env.set("KIV_MODEL_URL", server.url("/m.bin"));

  Status first = Err("not finished");
  std::thread runner([&] { first = download_model_impl(app); });
  const std::size_t half = small_model().size() / 2;
  wait_for_size(part(), half);
  const std::string written = read_file(part());
  if (written != small_model().substr(0, half)) {
    held.release();
    runner.join();
    FAIL() << "the first half did not arrive: " << written.size() << " of " << half << " bytes";
  }

  const Status second = download_model_impl(app);
  EXPECT_EQ(second.ok() ? std::string("ok") : second.error(),
            "A model download is already in progress");
  EXPECT_EQ(read_file(part()), written) << "the running download's file is untouched";
  EXPECT_EQ(server.requests().size(), 1u);

  held.release();
  runner.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read_file(model()), small_model());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(sink->named("model-download-complete").size(), 1u);

  // Once it has ended, a download may start again.
  fs::remove(model());
  server.serve("GET", "/m.bin", 200, small_model(), "application/octet-stream");
  EXPECT_TRUE(download_model_impl(app).ok());
  EXPECT_EQ(read_file(model()), small_model());
}

// The checksum is taken from the file on disk: bytes changed there behind the download's back
// (another writer of the same file) fail it, although the bytes received were right. The structural
// check reads no tensor data, so only the checksum can tell.
TEST_F(ModelFile, ChecksumCoversTheFileThatIsRenamed) {
  const std::string& body = small_model();
  StandInServer server;
  HeldDownload held(server, body);
  held.before_rest([this, &body] {
    // Wait for the first half to be on disk, then change a byte of the mel filters there (right
    // after the header; no structural rule covers their values).
    constexpr std::size_t kMelFilterByte = 60;
    wait_for_size(part(), body.size() / 2);
    std::fstream file(part(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kMelFilterByte);
    file.put(static_cast<char>(body[kMelFilterByte] ^ 0x5a));
  });
  held.release();
  const Status status = download_model_from(app, {server.url("/m.bin"), sha1_of(body)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The downloaded model does not match its published checksum");
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(sink->named("model-download-complete").empty());
}

}  // namespace
}  // namespace kiv::audio
