// The embedded asset table: what the window serves must be the page folder's bytes, and a
// damaged stream must never come out as part of a document.

#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/test_support.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;

// Compresses the input to one complete stream, so that the tests can make streams of chosen sizes
// without the embedded table.
std::vector<std::uint8_t> brotli(const std::string& input) {
  // Goes into the encoder as the capacity of the buffer and comes out as the length of the stream,
  // hence the resize afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  std::vector<std::uint8_t> out(size);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Taken from the source tree, so the tests need that folder at run time too and compare against
// its present content.
const fs::path kPageDir = fs::path(KIV_SOURCE_DIR) / "src";

// Comparing the two lists of keys finds files missing from the table as well as entries whose file
// is gone.
TEST(AssetTable, HoldsEveryFileOfThePageFolderByteForByte) {
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kPageDir)) {
    if (entry.is_regular_file()) {
      // Keys are the path below the page folder with a leading slash and forward slashes, so
      // src/index.html becomes "/index.html".
      on_disk.push_back("/" + fs::relative(entry.path(), kPageDir).generic_string());
    }
  }
  // A directory walk has no fixed order. The table's keys are not sorted here, so the comparison
  // also requires the table itself to be in ascending order.
  std::sort(on_disk.begin(), on_disk.end());

  std::vector<std::string> keys;
  for (const auto& entry : embedded_assets()) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, on_disk);

  for (const auto& key : on_disk) {
    auto bytes = lookup_asset(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // The leading slash has to go, because joining a path with an absolute one drops the left
    // side.
    EXPECT_EQ(*bytes, read_file(kPageDir / key.substr(1))) << key;
  }
  // Without this, an empty page folder and an empty table would agree and the test would pass.
  ASSERT_TRUE(lookup_asset("/index.html").has_value());
}

TEST(AssetTable, PageFileHasCrlfLineEndsAndNoByteOrderMark) {
  const std::string page = read_file(kPageDir / "index.html");
  ASSERT_FALSE(page.empty());
  EXPECT_FALSE(page.starts_with("\xEF\xBB\xBF")) << "byte-order mark";
  EXPECT_TRUE(page.ends_with("\r\n"));
  // Looks from both sides, at the byte before each LF and the byte after each CR, so neither can
  // stand alone. The index checks keep the first and last byte from reaching outside the text.
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\n') {
      ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at byte " << i;
    } else if (page[i] == '\r') {
      ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
}

// Keys match byte for byte: no change of case, no added slash and no trimming of the blank in
// "/index.html ".
TEST(AssetTable, UnknownAndDifferentlySpelledKeysAreAbsent) {
  for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/Index.html", "/index.htm",
                          "/index.html ", "/index.html/", "//index.html", "/missing.js"}) {
    EXPECT_FALSE(lookup_asset(key).has_value()) << '"' << key << '"';
  }
}

TEST(AssetTable, ContentTypeFollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/data.bin"), "application/octet-stream");
  // The name alone is not an extension: without a dot the general binary type applies.
  EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}

// Random bytes do not compress, so the stream itself spans several 4 KiB input chunks as well.
std::string large_text(size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random() & 0xff);
  return text;
}

TEST(AssetDecompression, OutputsLargerThanTheWorkingBuffersComeOutWhole) {
  // The sizes lie just below, at and just above the output chunk, where a loop that miscounts by
  // one loses or repeats a byte. Zero must give an empty document, which is different from an
  // absent one.
  for (size_t size : {size_t{0}, kAssetOutputChunk - 1, kAssetOutputChunk, kAssetOutputChunk + 1,
                      size_t{1024 * 1024 + 17}}) {
    const std::string text = large_text(size);
    auto out = decompress_asset(brotli(text));
    ASSERT_TRUE(out.has_value()) << size;
    EXPECT_EQ(*out, text) << size;
  }
  // A highly compressible document: tiny stream, many output chunks.
  const std::string repeated(1 << 20, 'k');
  auto stream = brotli(repeated);
  // The whole stream fits into one input chunk, so the decoder has to go on emptying its output
  // after the input is used up.
  ASSERT_LT(stream.size(), kAssetInputChunk);
  EXPECT_EQ(decompress_asset(stream), repeated);
}

TEST(AssetDecompression, DamagedStreamsAreAbsentNotPartial) {
  // The random half makes the stream longer than one input chunk, and the repeated half adds a
  // part that compresses well.
  const std::string text = large_text(20000) + std::string(20000, 'x');
  const auto stream = brotli(text);
  // Ensures that the cut at kAssetInputChunk below really removes something.
  ASSERT_GT(stream.size(), kAssetInputChunk);

  // Cut at every interesting place: inside the first chunk, at a chunk border, one byte short.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{100}, kAssetInputChunk, stream.size() - 1}) {
    std::vector<std::uint8_t> cut(stream.begin(), stream.begin() + static_cast<long>(keep));
    EXPECT_FALSE(decompress_asset(cut).has_value()) << "truncated to " << keep;
  }

  std::vector<std::uint8_t> trailing = stream;
  // The stream itself is complete here, so the decoder has to notice the leftover byte after a
  // successful end.
  trailing.push_back(0);
  EXPECT_FALSE(decompress_asset(trailing).has_value()) << "bytes after the stream";

  std::vector<std::uint8_t> garbage(5000, 0xff);
  EXPECT_FALSE(decompress_asset(garbage).has_value()) << "not a stream";

  // Flipping bits may occasionally still decode; it must then never give a wrong-length
  // document silently. Brotli has no checksum, so we only require "absent or whole".
  size_t corrupted_absent = 0;
  for (size_t at : {size_t{0}, size_t{1}, size_t{7}, stream.size() / 2, stream.size() - 2}) {
    auto bad = stream;
    bad[at] ^= 0x5a;
    auto out = decompress_asset(bad);
    if (!out) {
      ++corrupted_absent;
    } else {
      EXPECT_EQ(out->size(), text.size()) << "corruption at " << at;
    }
  }
  // Of the five damaged places, at least three must be detected. The other two may decode, but
  // then only to the full length.
  EXPECT_GE(corrupted_absent, 3u);
}

TEST(AssetTable, WindowIconsAreEmbeddedPngs) {
  // An empty table would let the loop below pass without checking a single icon.
  ASSERT_FALSE(embedded_icons().empty());
  for (const auto& entry : embedded_icons()) {
    auto png = lookup_asset(embedded_icons(), entry.key);
    ASSERT_TRUE(png.has_value()) << entry.key;
    // These are the eight bytes that start every PNG file. They show that the icon was
    // decompressed and is of the right type.
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << entry.key;
  }
  EXPECT_TRUE(lookup_asset(embedded_icons(), "/16x16/apps/kiv.system.png").has_value());
}

}  // namespace
}  // namespace kiv::shell
