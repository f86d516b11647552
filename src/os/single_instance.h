#pragma once
// One instance per user: the first start listens, a later start hands over its working folder and
// arguments and leaves. Linux: an exclusive lock on a lock file, taken before the Unix socket beside
// it is bound, in the per-user hand-over folder; peer uid checked.
#include <functional>
#include <string>
#include <vector>

namespace qv::os {

// busy: another start holds the claim but did not take the hand-over in time.
enum class InstanceRole { first, handed_over, busy };

using HandOver = std::function<void(std::vector<std::string> args, std::string cwd)>;

// First start: keeps the claim and listens for the rest of the run, and calls on_second (on a
// background thread) for each later start. Later start: passes args and cwd to the first and
// answers handed_over. When the channel cannot be set up at all, the start runs as the first.
InstanceRole single_instance_claim(const std::string& id, const std::vector<std::string>& args,
                                   const std::string& cwd, HandOver on_second);

}  // namespace qv::os
