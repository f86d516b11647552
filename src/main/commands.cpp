/*
 * Takes a page's call by name, checks its arguments, runs the command's body and delivers one
 * answer. The lookup gives a table entry, and dispatch picks the thread from that entry. The
 * argument check comes before the body on each route, which is what lets the required accessors
 * read without testing for a missing key. A body that throws is caught, logged and turned into an
 * answer, so the page still hears back.
 */
#include "main/commands.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "main/runtime.h"
#include "shell/log.h"

namespace qv::app {
namespace {

// How the reader names a JSON value's kind in a mismatch; never the value itself, so a password
// sent with the wrong type is not echoed back.
const char* kind_of(const json& v) {
  // Signed and unsigned integers share one name, since the page knows only one kind of integer.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

const char* expected_of(ArgType t) {
  switch (t) {
    case ArgType::text: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::u16: return "u16";
    case ArgType::i64: return "i64";
    case ArgType::u64: return "u64";
    case ArgType::number: return "f64";
    case ArgType::text_list: return "a sequence of strings";
    case ArgType::any: return "any value";
  }
  return "";
}

// Empty when v has type t; otherwise the reader's description of the mismatch.
std::string mismatch(const json& v, ArgType t) {
  auto wrong = [&] { return fmt::format("invalid type: {}, expected {}", kind_of(v), expected_of(t)); };
  auto out_of_range = [&] { return fmt::format("invalid value: integer, expected {}", expected_of(t)); };
  // The unsigned test must come before the integer test, because is_number_integer is also true
  // for unsigned values. The parser stores non-negative integers as unsigned. For u16, 65535
  // passes, 65536 and -1 are out of range, and 80.0 is a wrong type because it is a float.
  switch (t) {
    case ArgType::text: return v.is_string() ? "" : wrong();
    case ArgType::boolean: return v.is_boolean() ? "" : wrong();
    case ArgType::number: return v.is_number() ? "" : wrong();
    case ArgType::any: return "";
    case ArgType::u16:
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= 65535 ? "" : out_of_range();
      if (v.is_number_integer()) return out_of_range();  // negative
      return wrong();
    case ArgType::i64:
      // Values from 2^63 upwards fit only an unsigned integer, so they are refused here before
      // i64() could wrap them to a negative number.
      if (v.is_number_unsigned())
        return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "" : out_of_range();
      if (v.is_number_integer()) return "";
      return wrong();
    case ArgType::u64:
      if (v.is_number_unsigned()) return "";
      if (v.is_number_integer()) return out_of_range();
      return wrong();
    case ArgType::text_list:
      if (!v.is_array()) return wrong();
      // The first element that is not a string decides the message; an empty list passes.
      for (auto& e : v)
        if (!e.is_string()) return fmt::format("invalid type: {}, expected a string", kind_of(e));
      return "";
  }
  return "";
}

Outcome not_built(const Command& cmd) { return unexpected(fmt::format("{} 尚未实现", cmd.name)); }

std::string fault_text(const std::string& what) { return "内部错误：" + what; }

// Runs the body with the fault handler around it; a fault is logged and answered with a text.
Outcome run_body(const Command& cmd, const Args& args) {
  if (!cmd.body) return not_built(cmd);
  // Starts as an error because Outcome needs some value before the body runs; ok tells whether the
  // body has replaced it.
  Outcome out = unexpected(std::string());
  std::string what;
  bool ok = false;
  try {
    out = cmd.body(args);
    ok = true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (ok) return out;
  // Reached only after a throw, with the catch block already left. An error the body returned
  // normally went out above and is not logged as a fault.
  shell::panic_hook(fmt::format("command {}: {}", cmd.name, what));
  // A command with its own fault answer keeps the shape its page expects; the others get the
  // general error text.
  if (cmd.on_fault) return cmd.on_fault(what);
  return unexpected(fault_text(what));
}

void answer(const Call& call, const Outcome& out) {
  if (call.resolve) call.resolve(out);
}

}  // namespace

// Treats a missing key and an explicit null alike, which is what makes the opt_ accessors return
// none for both.
const json* Args::find(std::string_view key) const {
  if (!obj_ || !obj_->is_object()) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Dereferences find without a test, so the key must be listed as required with this type in the
// command's ArgSpec list. A misspelt key here would dereference a null pointer.
std::string Args::text(std::string_view key) const { return find(key)->get<std::string>(); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  auto v = find(key);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}
bool Args::boolean(std::string_view key) const { return find(key)->get<bool>(); }
std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto v = find(key);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}
// The cast cannot cut off digits, because the check has already limited the value to 65535.
uint16_t Args::u16(std::string_view key) const { return static_cast<uint16_t>(find(key)->get<uint64_t>()); }
std::optional<uint16_t> Args::opt_u16(std::string_view key) const {
  auto v = find(key);
  return v ? std::optional(static_cast<uint16_t>(v->get<uint64_t>())) : std::nullopt;
}
int64_t Args::i64(std::string_view key) const { return find(key)->get<int64_t>(); }
std::optional<int64_t> Args::opt_i64(std::string_view key) const {
  auto v = find(key);
  return v ? std::optional(v->get<int64_t>()) : std::nullopt;
}
uint64_t Args::u64(std::string_view key) const { return find(key)->get<uint64_t>(); }
std::optional<uint64_t> Args::opt_u64(std::string_view key) const {
  auto v = find(key);
  return v ? std::optional(v->get<uint64_t>()) : std::nullopt;
}
double Args::number(std::string_view key) const { return find(key)->get<double>(); }
std::vector<std::string> Args::text_list(std::string_view key) const {
  return find(key)->get<std::vector<std::string>>();
}
// Returns a reference into the call's own arguments, or to a static null when the key is absent,
// so a body must not keep it beyond the call.
const json& Args::any(std::string_view key) const {
  static const json null_value;
  if (!obj_ || !obj_->is_object()) return null_value;
  auto it = obj_->find(std::string(key));
  return it == obj_->end() ? null_value : *it;
}

const Command* find_command(std::string_view name) {
  // Built once on first use. Keys and pointers refer into the static command table, so they stay
  // valid as long as that table is not changed. With duplicate names, emplace keeps the first.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Stops at the first problem, and ignores keys the command does not list. Arguments that are not
// an object count as having no keys, so a command without required arguments still accepts them.
expected<void, std::string> check_args(const Command& cmd, const json& args) {
  for (auto& a : cmd.args) {
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(a.key));
      if (it != args.end()) v = &*it;
    }
    if (!v) {
      if (a.optional) continue;
      return unexpected(fmt::format("command {} missing required key {}", cmd.name, a.key));
    }
    // Null passes for an optional argument and for type any. For a required text it falls through
    // and gives "invalid type: null, expected a string".
    if (v->is_null() && (a.optional || a.type == ArgType::any)) continue;
    if (std::string why = mismatch(*v, a.type); !why.empty())
      return unexpected(fmt::format("invalid args `{}` for command `{}`: {}", a.key, cmd.name, why));
  }
  return {};
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(Call call) {
  const Command* cmd = find_command(call.name);
  if (!cmd) return false;
  dispatch(*cmd, std::move(call));
  return true;
}

void dispatch(const Command& command, Call call) {
  // The pointer is captured by work that may outlive this function, so the command must be a table
  // entry and not a temporary.
  const Command* cmd = &command;
  // Checks, runs and answers on the calling thread, so a slow direct body would hold that thread
  // up.
  if (cmd->runs == RunsAs::direct) {
    if (auto ok = check_args(*cmd, call.args); !ok) {
      answer(call, unexpected(ok.error()));
    } else {
      answer(call, run_body(*cmd, Args(&call.args, call.window)));
    }
    return;
  }
  // The call moves into the task, and Args points into that copy, which lives until the body has
  // returned. Even for blocking jobs the arguments are checked here, so a bad call never takes a
  // place in the blocking pool.
  spawn_task([cmd, call = std::move(call)]() mutable {
    if (auto ok = check_args(*cmd, call.args); !ok) return answer(call, unexpected(ok.error()));
    if (cmd->runs == RunsAs::task) return answer(call, run_body(*cmd, Args(&call.args, call.window)));
    // The job answers the call itself when it ends: no task worker waits for it meanwhile.
    spawn_blocking([cmd, call = std::move(call)] { answer(call, run_body(*cmd, Args(&call.args, call.window))); });
  });
}

}  // namespace qv::app
