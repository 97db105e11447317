#include "audio/model.h"

#include <fcntl.h>
#include <ggml.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "audio/audio.h"
#include "base/http_client.h"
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
  if (ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) ==
      GGML_TYPE_COUNT) {
    return bad;
  }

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

// Removes the partial download unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : m_path(std::move(path)) {}
  ~PartFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_kept) ::unlink(m_path.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status open() {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) return Err(os_error_text(errno));
    return {};
  }
  Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(m_fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(os_error_text(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status close() {
    const int fd = m_fd;
    m_fd = -1;
    if (::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      return Err(os_error_text(error));
    }
    if (::close(fd) != 0) return Err(os_error_text(errno));
    return {};
  }
  Status rename_to(const fs::path& target) {
    if (::rename(m_path.c_str(), target.c_str()) != 0) return Err(os_error_text(errno));
    m_kept = true;
    return {};
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  int m_fd = -1;
  bool m_kept = false;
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

}  // namespace

Result<fs::path> model_path(const App& app) {
  if (app.exe_dir.empty()) return Err(kTextExePathFailed);
  return app.exe_dir / "resources" / "models" / kModelFileName;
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
  const auto path = model_path(app);
  if (!path) return Err(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Err(os_error_text(ec.value()));
  if (!http_url_allowed(source.url)) {
    return Err("The model address must use https (plain http only for this computer)");
  }

  fs::path part_path = *path;
  part_path += kModelPartSuffix;
  PartFile part(part_path);
  if (auto opened = part.open(); !opened) return opened;

  Sha1 sha1;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  Status write_status;
  HttpRequest request;
  request.url = source.url;
  request.connect_timeout_ms = kModelConnectTimeoutMs;
  request.total_timeout_ms = 0;  // a model download may take long on a slow line
  request.low_speed_bytes = kModelLowSpeedBytes;
  request.low_speed_seconds = kModelLowSpeedSeconds;
  request.max_body_bytes = kModelMaxBytes;
  request.on_data = [&](std::string_view piece) {
    write_status = part.write(piece);
    if (!write_status) return false;
    sha1.update(piece);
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
  if (!response) return Err(response.error());
  if (response->status < 200 || response->status > 299) {
    return Err("Download failed: " + http_status_text(response->status));
  }
  if (auto closed = part.close(); !closed) return closed;
  if (source.sha1) {
    if (sha1.hex() != *source.sha1) {
      return Err("The downloaded model does not match its published checksum");
    }
  } else if (announced && *announced != received) {
    return Err("The download ended early: " + std::to_string(received) + " of " +
               std::to_string(*announced) + " bytes");
  }
  if (!check_model_file(part.path())) {
    return Err("The downloaded file is not a whisper model");
  }
  if (auto renamed = part.rename_to(*path); !renamed) return renamed;
  app.events->emit(kEventDownloadComplete, Json(nullptr));
  return {};
}

Status download_model_impl(const App& app) {
  return download_model_from(app, model_download_source(app.env));
}

}  // namespace kiv::audio
