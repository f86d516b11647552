#include "main/command_groups.h"

namespace qv::app {

// 105 commands: 6 direct, 92 tasks, 7 blocking jobs. A null body answers "{name} 尚未实现".
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto group : {shell_commands, core_commands, net_commands, subs_commands, landing_commands,
                       account_commands}) {
      auto part = group();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return table;
}

}  // namespace qv::app
