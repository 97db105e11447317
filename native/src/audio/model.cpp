#include "audio/model.h"

#include <fcntl.h>
#include <ggml.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "audio/audio.h"
#include "base/file_write.h"
#include "base/http_client.h"
#include "base/known_folders.h"
#include "base/os_error.h"

namespace kiv::audio {
namespace fs = std::filesystem;

namespace {

// ---- Bounds of the structural check
// ----------------------------------------------------------------
inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"
inline constexpr std::int32_t kMaxHyperParameter = 1 << 20;
inline constexpr std::int32_t kMaxTensorNameLength = 1024;
inline constexpr std::size_t kSkipByReadingBelow = 1 << 16;
inline constexpr std::size_t kChecksumReadBytes = 1 << 20;
// The model is no secret; the folders a download creates are the user's alone all the same, as
// the data folder also holds the knowledge base.
inline constexpr mode_t kModelFileMode = 0644;
inline constexpr mode_t kModelFolderMode = 0700;

// The file types whisper.cpp's loader turns into a weight type in this build. ggml aborts the
// process on any other (removed types such as 4 to 6, or numbers from a newer release), so the
// check compares against this list and never hands ggml a type it does not know.
inline constexpr std::array kLoadableFileTypes = {
    GGML_FTYPE_ALL_F32,        GGML_FTYPE_MOSTLY_F16,     GGML_FTYPE_MOSTLY_BF16,
    GGML_FTYPE_MOSTLY_Q4_0,    GGML_FTYPE_MOSTLY_Q4_1,    GGML_FTYPE_MOSTLY_Q1_0,
    GGML_FTYPE_MOSTLY_Q5_0,    GGML_FTYPE_MOSTLY_Q5_1,    GGML_FTYPE_MOSTLY_Q8_0,
    GGML_FTYPE_MOSTLY_MXFP4,   GGML_FTYPE_MOSTLY_NVFP4,   GGML_FTYPE_MOSTLY_Q2_K,
    GGML_FTYPE_MOSTLY_Q3_K,    GGML_FTYPE_MOSTLY_Q4_K,    GGML_FTYPE_MOSTLY_Q5_K,
    GGML_FTYPE_MOSTLY_Q6_K,    GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_FTYPE_MOSTLY_IQ2_XS,
    GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_FTYPE_MOSTLY_IQ1_S,   GGML_FTYPE_MOSTLY_IQ1_M,
    GGML_FTYPE_MOSTLY_IQ4_NL,  GGML_FTYPE_MOSTLY_IQ4_XS,  GGML_FTYPE_MOSTLY_IQ3_S,
    GGML_FTYPE_MOSTLY_IQ2_S,
};

bool loadable_file_type(std::int32_t ftype) {
  // whisper.cpp folds the quantisation version into the type the same way.
  const std::int32_t base = ftype % GGML_QNT_VERSION_FACTOR;
  return std::any_of(kLoadableFileTypes.begin(), kLoadableFileTypes.end(),
                     [base](ggml_ftype known) { return static_cast<std::int32_t>(known) == base; });
}

class ModelReader {
 public:
  explicit ModelReader(const fs::path& path) : m_file(std::fopen(path.c_str(), "rb")) {}
  ~ModelReader() {
    if (m_file) std::fclose(m_file);
  }
  ModelReader(const ModelReader&) = delete;
  ModelReader& operator=(const ModelReader&) = delete;

  bool open() const { return m_file != nullptr; }
  void set_size(std::uint64_t size) { m_size = size; }
  std::uint64_t position() const { return m_position; }
  std::uint64_t remaining() const { return m_size - m_position; }

  template <class T>
  bool read(T& value) {
    if (remaining() < sizeof(T)) return false;
    if (std::fread(&value, sizeof(T), 1, m_file) != 1) return false;
    m_position += sizeof(T);
    return true;
  }

  bool skip(std::uint64_t bytes) {
    if (remaining() < bytes) return false;
    if (bytes < kSkipByReadingBelow) {
      // Small skips (vocabulary entries) read through the stream's buffer; seeking would throw
      // that buffer away every time.
      std::array<char, kSkipByReadingBelow> scratch;
      if (std::fread(scratch.data(), 1, bytes, m_file) != bytes) return false;
    } else if (fseeko(m_file, static_cast<off_t>(bytes), SEEK_CUR) != 0) {
      return false;
    }
    m_position += bytes;
    return true;
  }

 private:
  std::FILE* m_file;
  std::uint64_t m_size = 0;
  std::uint64_t m_position = 0;
};

Status walk_model(ModelReader& reader) {
  const Error bad = Err("not a whole whisper model file");
  std::uint32_t magic = 0;
  if (!reader.read(magic) || magic != kGgmlMagic) return Err("not a ggml model file");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, then ftype.
  std::array<std::int32_t, 10> hparams{};
  for (auto& value : hparams) {
    if (!reader.read(value) || value <= 0 || value > kMaxHyperParameter) return bad;
  }
  if (hparams[2] != hparams[6]) return bad;  // audio and text state widths must agree
  std::int32_t ftype = 0;
  if (!reader.read(ftype) || ftype < 0) return bad;
  if (!loadable_file_type(ftype)) return Err("unknown model file type " + std::to_string(ftype));

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!reader.read(n_mel) || !reader.read(n_fft) || n_mel <= 0 || n_fft <= 0) return bad;
  if (!reader.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4)) {
    return bad;
  }

  std::int32_t n_vocab = 0;
  if (!reader.read(n_vocab) || n_vocab < 0 || n_vocab > kMaxHyperParameter) return bad;
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t length = 0;
    if (!reader.read(length) || !reader.skip(length)) return bad;
  }

  std::size_t tensors = 0;
  while (reader.remaining() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    if (!reader.read(n_dims) || !reader.read(name_length) || !reader.read(type)) return bad;
    if (n_dims < 1 || n_dims > 4 || name_length < 1 || name_length > kMaxTensorNameLength) {
      return bad;
    }
    if (type < 0 || type >= GGML_TYPE_COUNT) return bad;
    const auto ggml_kind = static_cast<ggml_type>(type);
    const std::uint64_t type_size = ggml_type_size(ggml_kind);
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(ggml_kind));
    if (type_size == 0 || block == 0) return bad;
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!reader.read(extent) || extent <= 0) return bad;
      elements *= static_cast<std::uint64_t>(extent);
      // whisper.cpp counts elements in 32 bits.
      if (elements > static_cast<std::uint64_t>(INT32_MAX)) return bad;
    }
    if (elements % block != 0) return bad;
    if (!reader.skip(static_cast<std::uint64_t>(name_length))) return bad;
    if (!reader.skip(elements / block * type_size)) return bad;
    ++tensors;
  }
  // whisper.cpp takes a file without tensors for an empty test model and then fails later.
  if (tensors == 0) return bad;
  return {};
}

// The partial download, kept open from its first byte to its rename so that what is checked is
// the file on disk that is renamed. Always a new file (a leftover of an earlier download, or a
// link someone placed under its name, is removed rather than written through), and removed
// unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(TempFile file) : m_file(std::move(file)) {}

  static Result<PartFile> open(const fs::path& path) {
    auto file = TempFile::create_at(path, kModelFileMode);
    if (!file) return std::move(file).take_error();
    return PartFile(std::move(file).value());
  }
  Status write(std::string_view data) { return m_file.write(data); }
  Status sync() { return m_file.sync(); }
  Result<std::uint64_t> size_on_disk() const {
    struct stat info {};
    if (::fstat(m_file.fd(), &info) != 0) return Err(os_error_text(errno));
    return static_cast<std::uint64_t>(info.st_size);
  }
  // The SHA-1 of the file's bytes as they are on disk now, read back from its start.
  Result<std::string> sha1_on_disk() const;
  // The path still names the file this object wrote (nothing replaced it meanwhile).
  bool path_is_this_file() const {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(m_file.fd(), &open_file) == 0 && ::stat(path().c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
  }
  Status rename_to(const fs::path& target) { return m_file.commit(target); }
  const fs::path& path() const { return m_file.path(); }

 private:
  TempFile m_file;
};

class Sha1 {
 public:
  Sha1() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha1(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(m_ctx.get(), data.data(), data.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> m_ctx;
};

Result<std::string> PartFile::sha1_on_disk() const {
  Sha1 sha1;
  std::vector<char> buffer(kChecksumReadBytes);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(m_file.fd(), buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (n == 0) break;
    sha1.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return sha1.hex();
}

// The one download the process may run at a time. Two at once (the page reloaded mid-download)
// would share the ".part" file: the second would empty what the first is writing.
std::atomic<bool> g_download_running{false};

class DownloadTurn {
 public:
  DownloadTurn() : m_held(!g_download_running.exchange(true)) {}
  ~DownloadTurn() {
    if (m_held) g_download_running.store(false);
  }
  DownloadTurn(const DownloadTurn&) = delete;
  DownloadTurn& operator=(const DownloadTurn&) = delete;
  bool held() const { return m_held; }

 private:
  bool m_held;
};

}  // namespace

Result<fs::path> model_path(const App& app) {
  if (!app.exe_dir) return Err(app.exe_dir.error());
  const fs::path& exe_dir = *app.exe_dir;
  if (exe_dir.empty()) return Err(kTextExePathFailed);
  std::error_code ec;
  if (fs::is_directory(exe_dir / kResourcesFolderName, ec)) {
    return exe_dir / kResourcesFolderName / kModelsFolderName / kModelFileName;
  }
  auto data = data_home(app.env);
  if (!data) return Err(kTextNoDataFolder);
  return *data / kDataFolderName / kModelsFolderName / kModelFileName;
}

Status check_model_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Err("not a regular file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Err(os_error_text(ec.value()));
  ModelReader reader(path);
  if (!reader.open()) return Err(os_error_text(errno));
  reader.set_size(size);
  return walk_model(reader);
}

bool check_model_status_impl(const App& app) {
  const auto path = model_path(app);
  return path && check_model_file(*path).ok();
}

ModelSource model_download_source(const Env& env) {
  if (auto url = env.get(kModelUrlVariable); url && !url->empty()) return ModelSource{*url, {}};
  return ModelSource{kBuiltInModelUrl, std::string(kBuiltInModelSha1)};
}

Status download_model_from(const App& app, const ModelSource& source) {
  DownloadTurn turn;
  if (!turn.held()) return Err(kTextDownloadRunning);
  const auto path = model_path(app);
  if (!path) return Err(path.error());
  if (!http_url_allowed(source.url)) {
    return Err("The model address must use https (plain http only for this computer)");
  }
  if (Status made = create_folders(path->parent_path(), kModelFolderMode); !made) return made;

  fs::path part_path = *path;
  part_path += kModelPartSuffix;
  auto opened = PartFile::open(part_path);
  if (!opened) return std::move(opened).take_error();
  PartFile& part = *opened;

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  std::optional<int> refused_status;
  Status write_status;
  HttpRequest request;
  request.url = source.url;
  request.connect_timeout_ms = kModelConnectTimeoutMs;
  request.total_timeout_ms = 0;  // a model download may take long on a slow line
  request.low_speed_bytes = kModelLowSpeedBytes;
  request.low_speed_seconds = kModelLowSpeedSeconds;
  request.max_body_bytes = kModelMaxBytes;
  // An error page is refused before its first byte is written or counted, so it never moves the
  // page's progress bar.
  request.on_status = [&](int status) {
    if (status >= 200 && status <= 299) return true;
    refused_status = status;
    return false;
  };
  request.on_data = [&](std::string_view piece) {
    write_status = part.write(piece);
    if (!write_status) return false;
    received += piece.size();
    return true;
  };
  // Called after every written piece, with the length the answer announced.
  request.on_progress = [&](std::uint64_t, std::optional<std::uint64_t> total) {
    announced = total;
    if (!total || *total == 0) return;
    const std::uint64_t percent = std::min<std::uint64_t>(received * 100 / *total, 100);
    app.events->emit(kEventDownloadProgress, Json(static_cast<std::uint8_t>(percent)));
  };

  auto response = http_request(request);
  if (!write_status) return write_status;
  if (refused_status) return Err("Download failed: " + http_status_text(*refused_status));
  if (!response) return Err(response.error());
  if (response->status < 200 || response->status > 299) {
    return Err("Download failed: " + http_status_text(response->status));
  }
  if (auto synced = part.sync(); !synced) return synced;

  // Every check below reads the file on disk, the one that is renamed, not the bytes as they
  // passed through this process.
  auto size = part.size_on_disk();
  if (!size) return Err(size.error());
  if (source.sha1) {
    auto sha1 = part.sha1_on_disk();
    if (!sha1) return Err(sha1.error());
    if (*sha1 != *source.sha1) {
      return Err("The downloaded model does not match its published checksum");
    }
  } else if ((announced && *announced != *size) || *size != received) {
    return Err("The download ended early: " + std::to_string(*size) + " of " +
               std::to_string(announced.value_or(received)) + " bytes");
  }
  if (!check_model_file(part.path())) {
    return Err("The downloaded file is not a whisper model");
  }
  if (!part.path_is_this_file()) {
    return Err("The downloaded file was replaced while it was being checked");
  }
  if (auto renamed = part.rename_to(*path); !renamed) return renamed;
  app.events->emit(kEventDownloadComplete, Json(nullptr));
  return {};
}

Status download_model_impl(const App& app) {
  return download_model_from(app, model_download_source(app.env));
}

}  // namespace kiv::audio
