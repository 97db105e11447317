#pragma once
// The page's files, compiled into the executable as Brotli streams (see tools/asset_pack.cpp).
// Nothing is cached: every lookup decompresses into a fresh buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::shell {

struct AssetEntry {
  const char* key;           // "/" + path below the page folder, "/" as separator
  const std::uint8_t* data;  // one Brotli stream
  std::size_t size;
};

// Sizes of the decoder's working buffers.
inline constexpr std::size_t kAssetInputChunk = 4096;
inline constexpr std::size_t kAssetOutputChunk = 4096;

// Every file of the page folder, sorted by key (generated at build time).
std::span<const AssetEntry> embedded_assets();
// The window icons, keyed "/<size>x<size>/apps/kiv.system.png" (generated at build time).
std::span<const AssetEntry> embedded_icons();

// Decompresses one complete Brotli stream; a corrupt or truncated stream, or bytes after the
// end of the stream, give nothing rather than a partial result.
std::optional<std::string> decompress_asset(std::span<const std::uint8_t> stream);

// Finds `key` (exact, case-sensitive) in `table` and decompresses it.
std::optional<std::string> lookup_asset(std::span<const AssetEntry> table, std::string_view key);
// The page's files.
std::optional<std::string> lookup_asset(std::string_view key);

// The content type served for a key, chosen by its extension.
std::string content_type_for(std::string_view key);

}  // namespace kiv::shell
