#include "subs/landing_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "common/text.h"
#include "core/core_commands.h"
#include "shell/files.h"
#include "subs/landing_store.h"

namespace qv::subs {
namespace {

using Change = std::function<expected<void, std::string>(LandingStore&)>;

// Load, change and write as one step against other changes; the change may refuse with a text,
// and then nothing is written.
expected<LandingStore, std::string> change_store(const Change& change) {
  std::lock_guard g(LANDING_STORE_LOCK);
  LandingStore store = load_landing_store();
  // The lambda works on a local copy, so an error here drops whatever it had already altered.
  if (auto r = change(store); !r) return unexpected(r.error());
  if (auto w = write_landing_store(landing_store_path(), store); !w) return unexpected("落地保存失败：" + w.error());
  return store;
}

expected<std::string, std::string> change_and_apply(const Change& change) {
  if (auto s = change_store(change); !s) return unexpected(s.error());
  return core::apply_config();
}

// "l" and the clock; a millisecond another node already holds moves on to the next, so two quick
// adds never share an id (a delete would take both). Called under the store lock.
std::string new_landing_id(const LandingStore& store) {
  // With the clock at 1000 and l1000 and l1001 taken, the answer is l1002.
  for (uint64_t ms = shell::now_millis();; ++ms) {
    std::string id = fmt::format("l{}", ms);
    if (!find_landing_item(store, id)) return id;
  }
}

}  // namespace

expected<std::string, std::string> save_landing_item(const std::string& id, const std::string& name_arg,
                                                     const std::string& server_arg, const std::string& port_arg,
                                                     const std::string& username, const std::string& password,
                                                     const std::optional<std::string>& protocol) {
  if (auto problem = landing_address_problem(server_arg, port_arg)) return unexpected(*problem);
  std::string server(trim(server_arg)), port(trim(port_arg));
  std::string name(trim(name_arg));
  if (name.empty()) name = fmt::format("{}:{}", server, port);

  auto saved = change_store([&](LandingStore& store) -> expected<void, std::string> {
    LandingItem* item = nullptr;
    if (!id.empty()) {
      item = find_landing_item(store, id);
      if (!item) return unexpected(std::string("落地不存在"));
      if (protocol) item->protocol = *protocol;
    } else {
      LandingItem added;
      added.id = new_landing_id(store);
      added.protocol = protocol.value_or(default_landing_protocol());
      store.items.push_back(std::move(added));
      item = &store.items.back();
    }
    item->name = name;
    item->server = server;
    item->port = port;
    item->username = std::string(trim(username));
    item->password = password;
    store.current = item->id;
    return {};
  });
  if (!saved) return unexpected(saved.error());
  auto applied = core::apply_config();
  if (!applied) return unexpected(applied.error());
  if (saved->enabled) return "落地已保存 · " + *applied;
  return std::string("落地已保存（还没启用，点条目后面的「启用」或仪表盘的落地开关才生效）");
}

expected<std::string, std::string> landing_select(const std::string& id) {
  return change_and_apply([&](LandingStore& store) -> expected<void, std::string> {
    if (!find_landing_item(store, id)) return unexpected(std::string("落地不存在"));
    store.current = id;
    store.enabled = true;
    return {};
  });
}

expected<std::string, std::string> landing_toggle(bool enable) {
  return change_and_apply([&](LandingStore& store) -> expected<void, std::string> {
    if (enable) {
      if (store.items.empty()) return unexpected(std::string("还没有添加落地"));
      if (store.current.empty()) store.current = store.items.front().id;
    }
    store.enabled = enable;
    return {};
  });
}

expected<std::string, std::string> landing_delete(const std::string& id) {
  return change_and_apply([&](LandingStore& store) -> expected<void, std::string> {
    std::erase_if(store.items, [&](const LandingItem& i) { return i.id == id; });
    if (store.current == id) {
      // The first node left takes over: with A, B, C and B current, A becomes current. When none
      // is left, the landing is switched off too.
      store.current = store.items.empty() ? "" : store.items.front().id;
      if (store.current.empty()) store.enabled = false;
    }
    return {};
  });
}

}  // namespace qv::subs
