/*
 * Keeps the subscription index and the YAML files beside it. The index passes through
 * sub_index_text and parse_sub_index, which name the same nine fields per item, so a field added
 * to one must be added to the other. Each function that touches a YAML file first takes the id
 * through sub_yaml_path, because ids can come from a pulled index and become part of a path. The
 * writers take SUB_STORE_LOCK themselves; the readers take no lock.
 */
#include "subs/sub_store.h"

#include <cstring>

#include "common/json_strict.h"
#include "common/text.h"
#include "os/file.h"
#include "os/paths.h"
#include "shell/files.h"

namespace qv::subs {
namespace fs = std::filesystem;

// Recursive because save_sub_index locks it again while a caller already holds it around its load,
// change and save; a plain mutex would deadlock there.
std::recursive_mutex SUB_STORE_LOCK;

fs::path sub_index_path() { return shell::data_dir() / "subs" / "index.json"; }

std::string sub_index_text(const SubIndex& index) {
  // An absent flow value is written as null, so the key stays and 0 remains a real amount.
  auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json items = ordered_json::array();
  for (const Sub& s : index.items)
    items.push_back({{"id", s.id},
                     {"name", s.name},
                     {"url", s.url},
                     {"updated", s.updated},
                     {"nodes", s.nodes},
                     {"groups", s.groups},
                     {"flow_used", opt(s.flow_used)},
                     {"flow_total", opt(s.flow_total)},
                     {"flow_expire", opt(s.flow_expire)}});
  return json_pretty(ordered_json{{"active", index.active}, {"items", std::move(items)}});
}

std::optional<SubIndex> parse_sub_index(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::nullopt;
  JsonFields f(*doc);
  SubIndex index{.active = f.text("active"), .items = f.list("items", [](JsonFields& g) {
                   return Sub{.id = g.text("id"),
                              .name = g.text("name"),
                              .url = g.text("url"),
                              .updated = g.u64("updated"),
                              .nodes = g.u64("nodes"),
                              .groups = g.u64("groups"),
                              .flow_used = g.u64_or_null("flow_used"),
                              .flow_total = g.u64_or_null("flow_total"),
                              .flow_expire = g.i64_or_null("flow_expire")};
                 })};
  // Tested once after the fields were read, so one bad field refuses the whole index instead of
  // yielding a partial one.
  if (!f.ok()) return std::nullopt;
  return index;
}

SubIndex load_sub_index() {
  auto text = shell::read_file(sub_index_path());
  if (!text) return {};
  return parse_sub_index(*text).value_or(SubIndex{});
}

void save_sub_index(const fs::path& path, const SubIndex& index) {
  std::lock_guard g(SUB_STORE_LOCK);
  (void)shell::write_file_atomic(path, sub_index_text(index));
}

namespace {

// Windows device names stay devices whatever extension follows them ("CON.yaml").
bool reserved_device_name(std::string_view stem) {
  static constexpr std::string_view names[] = {"con", "prn", "aux", "nul"};
  // Only the part before the first dot counts: "CON.txt" gives "con" and is refused, while "com10"
  // has five characters and passes.
  std::string s = ascii_lower(stem.substr(0, stem.find('.')));
  for (auto n : names)
    if (s == n) return true;
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '0' && s[3] <= '9';
}

bool plain_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.back() == '.' || id.back() == ' ') return false;
  // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, do not turn negative and fall below
  // 0x20.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c)) return false;
  return !reserved_device_name(id);
}

}  // namespace

expected<fs::path, std::string> sub_yaml_path(std::string_view id) {
  if (!plain_file_name(id)) return unexpected("订阅 id 不能用作文件名：" + std::string(id));
  return shell::data_dir() / "subs" / os::u8path(std::string(id) + ".yaml");
}

std::optional<std::string> read_sub_yaml(std::string_view id) {
  auto path = sub_yaml_path(id);
  if (!path) return std::nullopt;
  return shell::read_file(*path);
}

expected<void, std::string> write_sub_yaml(std::string_view id, std::string_view text, bool atomic) {
  auto path = sub_yaml_path(id);
  if (!path) return unexpected(path.error());
  // Under the store's lock: two updates of one id share its "tmp" sibling.
  std::lock_guard g(SUB_STORE_LOCK);
  if (atomic) return shell::write_file_atomic(*path, text);
  // Private to the user (proxy passwords); a write that fails leaves no file behind.
  return os::write_file(*path, text);
}

void delete_sub_yaml(std::string_view id) {
  auto path = sub_yaml_path(id);
  if (!path) return;
  std::lock_guard g(SUB_STORE_LOCK);
  // Passing an error code keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove(*path, ec);
}

fs::file_time_type sub_yaml_stamp(std::string_view id) {
  auto path = sub_yaml_path(id);
  if (!path) return {};
  std::error_code ec;
  auto t = fs::last_write_time(*path, ec);
  // On failure last_write_time returns the smallest time, not zero, so the zero is put in here.
  return ec ? fs::file_time_type{} : t;
}

}  // namespace qv::subs
