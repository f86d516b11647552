#pragma once
// The command table is assembled from one group per subsystem; each group lives in its own file.
#include <vector>

#include "main/commands.h"

namespace qv::app {

// A body's value-or-text answer as the table's outcome.
template <class T>
Outcome outcome(expected<T, std::string> r) {
  if (!r) return unexpected(std::move(r.error()));
  return json(std::move(*r));
}

// null for a body that answers nothing, or its error text.
inline Outcome null_or_error(const expected<void, std::string>& r) {
  if (!r) return unexpected(r.error());
  return nullptr;
}

std::vector<Command> shell_commands();
std::vector<Command> core_commands();
std::vector<Command> net_commands();
std::vector<Command> subs_commands();
std::vector<Command> landing_commands();
std::vector<Command> account_commands();

}  // namespace qv::app
