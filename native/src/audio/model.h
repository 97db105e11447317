#pragma once
// The speech model file: where it is (beside the executable in a build tree, in the user's data
// folder for an installed program), whether a whole model is there, and its download.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app.h"

namespace kiv::audio {

// ---- Names, address and limits of the speech model
// ----------------------------------------------------
inline constexpr const char* kModelFileName = "ggml-base.en.bin";
inline constexpr const char* kResourcesFolderName = "resources";
inline constexpr const char* kModelsFolderName = "models";
// The folder under $XDG_DATA_HOME that holds an installed program's model.
inline constexpr const char* kDataFolderName = "Tesmara";
inline constexpr const char* kModelPartSuffix = ".part";
inline constexpr const char* kBuiltInModelUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin?download=true";
// The published SHA-1 of ggml-base.en.bin; a download from the built-in address must match it.
inline constexpr const char* kBuiltInModelSha1 = "137c40403d78fd54d454da0f9bd998f78703390c";
inline constexpr const char* kModelUrlVariable = "KIV_MODEL_URL";
inline constexpr long kModelConnectTimeoutMs = 15'000;
// A download that receives less than this many bytes for this many seconds has stalled.
inline constexpr long kModelLowSpeedBytes = 1;
inline constexpr long kModelLowSpeedSeconds = 30;
inline constexpr std::uint64_t kModelMaxBytes = 4ull * 1024 * 1024 * 1024;
inline constexpr const char* kEventDownloadProgress = "model-download-progress";
inline constexpr const char* kEventDownloadComplete = "model-download-complete";
inline constexpr const char* kTextExePathFailed = "Failed to get exe path";
inline constexpr const char* kTextDownloadRunning = "A model download is already in progress";
inline constexpr const char* kTextNoDataFolder =
    "The folder for the speech model is unknown: neither XDG_DATA_HOME nor HOME is set";

// exe_dir/resources/models/ggml-base.en.bin when the executable's folder holds a "resources"
// folder (a build tree, or a copy laid out the same way); otherwise, for an installed program
// whose bin/ folder is no place for data and usually not writable by its user,
// $XDG_DATA_HOME/Tesmara/models/ggml-base.en.bin. Fails with the system's text when the
// executable's path could not be read.
Result<std::filesystem::path> model_path(const App& app);

// Walks the file's structure as whisper.cpp's loader reads it (magic, hyper-parameters, mel
// filters, vocabulary, then every tensor's header and data) and succeeds only when the walk ends
// exactly at the file's end. A truncated or foreign file fails here instead of inside whisper.cpp,
// and so does a file type that ggml does not know (ggml aborts the process on one).
Status check_model_file(const std::filesystem::path& path);

// Where a download comes from: the address, and the SHA-1 the file must have (the built-in
// address only; any other address must deliver exactly its announced length).
struct ModelSource {
  std::string url;
  std::optional<std::string> sha1;
};

// The built-in address with its checksum, or the address in KIV_MODEL_URL.
ModelSource model_download_source(const Env& env);

// Downloads `source` to `<model>.part`, checks the bytes on disk (checksum or announced length,
// then structure), renames that same file into place and only then emits
// "model-download-complete". A failure removes the partial file and answers its error text.
// One download runs at a time in the process: a second call while one runs answers
// kTextDownloadRunning and touches nothing.
Status download_model_from(const App& app, const ModelSource& source);

}  // namespace kiv::audio
