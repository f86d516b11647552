#pragma once
// Sends one call through the command table, as a page would, and waits for its single answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "main/commands.h"

namespace qv::test {

inline app::Outcome call_command(const std::string& name, json args,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<app::Outcome>>();
  auto f = p->get_future();
  if (!app::invoke_handler(app::Call{name, std::move(args), "main", [p](const app::Outcome& o) { p->set_value(o); }}))
    return unexpected(app::not_found_text(name));
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready) << name;
  return f.get();
}

}  // namespace qv::test
