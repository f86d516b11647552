#pragma once
// The subscription store: subs/index.json lists every subscription and names the active one; each
// subscription's YAML lies beside it as subs/<id>.yaml. There is no copy in memory: callers load the
// whole index, change their copy and save it back whole.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace qv::subs {

struct Sub {
  std::string id;
  std::string name;
  std::string url;       // http(s) address, "file://" + path, "text://" + name, or ""
  uint64_t updated = 0;  // seconds since 1970
  uint64_t nodes = 0;    // 0: not known
  uint64_t groups = 0;
  std::optional<uint64_t> flow_used;
  std::optional<uint64_t> flow_total;
  std::optional<int64_t> flow_expire;  // seconds since 1970
};

struct SubIndex {
  std::string active;  // "" for none; may name an id no item has
  std::vector<Sub> items;
};

// Serialises the store's writers (the index and the YAML files). save_sub_index and the YAML
// writers take it; a caller that loads, changes and saves the index holds it across all three so
// that overlapping changes never lose one another. Never hold it across a download or apply_config.
extern std::recursive_mutex SUB_STORE_LOCK;

std::filesystem::path sub_index_path();
// Never fails: a missing, unreadable or invalid index is the empty one.
SubIndex load_sub_index();
// Pretty JSON to the "tmp" sibling, then renamed over path; failures leave the old file and are not
// reported.
void save_sub_index(const std::filesystem::path& path, const SubIndex& index);

// The file of a subscription, subs/<id>.yaml, for an id that is a plain file name. Every other id
// (empty, a path separator, "." or "..", NUL or another control character, a character Windows
// forbids in names, a trailing dot or space, a reserved device name) is refused with a text.
expected<std::filesystem::path, std::string> sub_yaml_path(std::string_view id);
// The YAML text; none when the file cannot be read or the id is refused.
std::optional<std::string> read_sub_yaml(std::string_view id);
// atomic: through the "tmp" sibling (updates); otherwise written in place (adding, importing).
expected<void, std::string> write_sub_yaml(std::string_view id, std::string_view text, bool atomic);
// Failures ignored; a refused id deletes nothing.
void delete_sub_yaml(std::string_view id);
// The file's last-write time; the clock's zero when it cannot be read. Taken right after a write
// (under the store's lock), it tells later whether the file is still the text written then.
std::filesystem::file_time_type sub_yaml_stamp(std::string_view id);

// The index as it is written to disk (field order), and its strict reader.
std::string sub_index_text(const SubIndex& index);
std::optional<SubIndex> parse_sub_index(std::string_view text);

}  // namespace qv::subs
