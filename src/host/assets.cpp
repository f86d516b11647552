/*
 * Finds the pages' files in a blob of separate Brotli streams and decodes them. A request target
 * is cut to its key, resolved through fallbacks by binary search, and the entry found gives the
 * slice to send as stored or to decompress. Lookups rely on entries sorted by key, and reads on
 * each offset and size lying inside the blob.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace qv::host {

std::string_view request_key(std::string_view target) {
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != table.entries.end() && it->key == key ? &*it : nullptr;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view target) {
  std::string key(request_key(target));
  // "/simple" tries "/simple", "/simple.html", "/simple/index.html" and last "/index.html". An
  // unknown path therefore gets the start page, and nullptr comes back only when the table lacks
  // that too.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto* e = find_asset(table, candidate)) return e;
  }
  return nullptr;
}

expected<std::string, std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry) {
  std::string out(entry.raw_size, '\0');
  size_t n = out.size();
  // n goes in as the room in out and comes back as the bytes written; a count other than raw_size
  // is treated as a failed decode.
  auto rc = BrotliDecoderDecompress(entry.size, table.blob + entry.offset, &n,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != entry.raw_size)
    return unexpected("资源解压失败：" + std::string(entry.key));
  return out;
}

std::string_view asset_stream(const AssetTable& table, const AssetEntry& entry) {
  return {reinterpret_cast<const char*>(table.blob + entry.offset), entry.size};
}

std::string asset_head(const AssetTable& table, const AssetEntry& entry, size_t n) {
  std::string out(std::min<size_t>(n, entry.raw_size), '\0');
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> d(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!d) return {};
  size_t in_left = entry.size, out_left = out.size();
  const uint8_t* in = table.blob + entry.offset;
  auto* to = reinterpret_cast<uint8_t*>(out.data());
  while (out_left > 0) {
    auto rc = BrotliDecoderDecompressStream(d.get(), &in_left, &in, &out_left, &to, nullptr);
    // Success, an error or missing input ends the loop here; a full buffer ends it through
    // out_left.
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  // Keeps only what was written: 16 bytes asked with 6 left over gives 10.
  out.resize(out.size() - out_left);
  return out;
}

std::string asset_mime(std::string_view key, std::string_view bytes) {
  auto ends = [&](std::string_view ext) { return key.size() >= ext.size() && key.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  // The length is passed because this signature starts with a zero byte; as a plain C string it
  // would be empty and match any content.
  if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("true") || starts("OTTO"))
    return "application/font-sfnt";
  return "application/octet-stream";
}

}  // namespace qv::host
