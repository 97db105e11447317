#include "audio/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/audio.h"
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

}  // namespace
}  // namespace kiv::audio
