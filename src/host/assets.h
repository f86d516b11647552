#pragma once
// The asset table the pages are served from: each key ("/index.html", "/simple/app.js", ...) names
// one Brotli stream in a blob compiled into the executable (tools/assetgen).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::host {

struct AssetEntry {
  std::string_view key;
  uint32_t offset;    // of the stream in the blob
  uint32_t size;      // compressed
  uint32_t raw_size;  // decompressed
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  const unsigned char* blob = nullptr;
};

// The table built from ui/ at compile time.
AssetTable compiled_assets();
// The script hash recorded at build time for a key ("'sha256-...'"), "" when not recorded.
std::string_view compiled_script_hash(std::string_view key);
// The program icon (PNG, 32 pixels square), "" when the build has none.
std::string_view compiled_program_icon();

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// The entry a request path is answered from: the path itself, else the path with ".html", else
// with "/index.html", else "/index.html". The query and fragment are not part of the key.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view target);
// The path part of a request target (no query, no fragment).
std::string_view request_key(std::string_view target);

expected<std::string, std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry);
// The entry's Brotli stream as stored, for a client that decodes it itself.
std::string_view asset_stream(const AssetTable& table, const AssetEntry& entry);
// The first n bytes of the file (fewer when it is shorter or does not decode), enough to tell its
// type without decompressing the rest.
std::string asset_head(const AssetTable& table, const AssetEntry& entry, size_t n);
// By the key's extension (.html, .js, .css), otherwise by the content.
std::string asset_mime(std::string_view key, std::string_view bytes);

}  // namespace qv::host
