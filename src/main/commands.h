#pragma once
// The one command table the pages reach the native side through: every name with its arguments,
// where its body runs and the body itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace qv::app {

enum class ArgType { text, boolean, u16, i64, u64, number, text_list, any };
enum class RunsAs { direct, task, blocking };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// The arguments of one call, already checked against the command's list: the accessors of a
// required argument cannot fail; optional ones are none when the key was missing or null.
class Args {
 public:
  Args(const json* object, std::string window) : obj_(object), window_(std::move(window)) {}
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  std::optional<uint16_t> opt_u16(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  double number(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  const json& any(std::string_view key) const;
  // Label of the window the call came from ("main", "panel"; "" from tests).
  const std::string& window() const { return window_; }

 private:
  const json* find(std::string_view key) const;
  const json* obj_;
  std::string window_;
};

using Outcome = expected<json, std::string>;
using Body = Outcome (*)(const Args&);
// The answer of a blocking job whose work ended in a fault, from the fault's text.
using FaultAnswer = Outcome (*)(const std::string& what);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsAs runs;
  Body body;  // null while the body is not built yet
  FaultAnswer on_fault = nullptr;
};

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

// Checks the argument object against the command's list, in the list's order.
expected<void, std::string> check_args(const Command& cmd, const json& args);

struct Call {
  std::string name;
  json args;
  std::string window;
  std::function<void(const Outcome&)> resolve;  // called exactly once
};

// False only when the name is not in the table (the caller then answers not_found_text). Direct
// commands have answered when it returns; the others answer later from their task.
bool invoke_handler(Call call);
// Runs one call of a known command where its table entry says (UI thread, task or blocking job).
void dispatch(const Command& cmd, Call call);
std::string not_found_text(std::string_view name);

}  // namespace qv::app
