/*
 * Tests the command table from its list of names down to the running of a body. A call enters
 * through invoke_handler, which finds the name; its arguments are checked against the command's
 * own list, and the body then runs directly, as a task or as a blocking job. The answer comes back
 * through the callback stored in the Call. Some tests use check_args or dispatch alone, with real
 * or made-up commands, to reach one stage without the others.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "common/test_env.h"
#include "main/commands.h"

namespace qv::app {
namespace {
using namespace std::chrono_literals;

// Sends one call through the table and waits for its single answer.
Outcome call(const std::string& name, json args, std::thread::id* answered_on = nullptr) {
  // The promise and the counter are shared with the callback, since a worker may still be inside
  // it when the waiting thread wakes and leaves this function.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  bool known = invoke_handler(Call{name, std::move(args), "main", [p, count, answered_on](const Outcome& o) {
                                     // Stored before the promise is filled, so the caller can read
                                     // the thread id as soon as the future is ready.
                                     if (answered_on) *answered_on = std::this_thread::get_id();
                                     // Only the first answer is passed on, because setting a
                                     // promise twice throws.
                                     if (count->fetch_add(1) == 0) p->set_value(o);
                                   }});
  // An unknown name never gets an answer through the callback, so waiting for one would only run
  // into the time limit.
  if (!known) return unexpected(not_found_text(name));
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << name;
  return f.get();
}

TEST(CommandTable, HoldsTheHundredAndFiveNamesWithTheirPlaces) {
  const auto& t = command_table();
  ASSERT_EQ(t.size(), 105u);
  std::set<std::string_view> names;
  std::set<std::string_view> direct, blocking;
  for (auto& c : t) {
    names.insert(c.name);
    if (c.runs == RunsAs::direct) direct.insert(c.name);
    if (c.runs == RunsAs::blocking) blocking.insert(c.name);
    // Compares addresses: the look-up must return the table's own entry, not a copy or another
    // entry of the same name.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // A repeated name would make the set smaller than the table, so equal sizes prove that the names
  // are unique.
  EXPECT_EQ(names.size(), 105u);
  // Direct commands hold up the calling thread until they are done, so moving a name between these
  // lists changes where its work runs. Any command in neither list runs as a task.
  EXPECT_EQ(direct, (std::set<std::string_view>{"apply_update_and_restart", "app_restart", "core_degraded",
                                                "read_run_log", "clipboard_read", "clipboard_write"}));
  // detect_carrier waits on up to three look-ups: off the UI thread, still one answer per call.
  EXPECT_EQ(blocking, (std::set<std::string_view>{"detect_carrier", "landing_health", "landing_probe",
                                                  "service_check", "service_check_one", "update_check",
                                                  "update_download"}));
}

// Names must match in full and in case: a capital, an extra character or a mere beginning is
// refused, and so is the empty name.
TEST(CommandTable, UnknownNamesAreRefusedExactly) {
  for (const char* n : {"Settings_get", "settings_get2", "settings", "", "x"}) {
    auto r = call(n, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Command ") + n + " not found");
  }
}

// Rows sit on both sides of each limit: 65535 passes as u16 and 65536 does not, and
// 9223372036854775808 is one too large for i64. An optional argument may be missing or null, a
// required text may be neither, and unknown extra keys are ignored. Arguments given as an array
// count as having no keys at all.
TEST(CommandTable, ArgumentsAreCheckedInOrderAndByType) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;  // "" = passes the check
  } cases[] = {
      // text
      {"sub_use", R"({})", "command sub_use missing required key id"},
      {"sub_use", R"({"id": 5})", "invalid args `id` for command `sub_use`: invalid type: integer, expected a string"},
      {"sub_use", R"({"id": null})", "invalid args `id` for command `sub_use`: invalid type: null, expected a string"},
      {"sub_use", R"({"id": "a", "extra": 1})", ""},
      {"sub_use", R"([1, 2])", "command sub_use missing required key id"},
      // the first failing argument in table order wins
      {"auth_register", R"({"password": 1})", "command auth_register missing required key email"},
      {"auth_register", R"({"email": "e", "code": 1})",
       "invalid args `code` for command `auth_register`: invalid type: integer, expected a string"},
      // boolean
      {"lan_set", R"({"enable": 1})", "invalid args `enable` for command `lan_set`: invalid type: integer, expected a boolean"},
      {"lan_set", R"({"enable": "true"})", "invalid args `enable` for command `lan_set`: invalid type: string, expected a boolean"},
      {"lan_set", R"({"enable": false})", ""},
      // integer 0..65535, optional
      {"port_owner", R"({})", ""},
      {"port_owner", R"({"port": null})", ""},
      {"port_owner", R"({"port": 65535})", ""},
      {"port_owner", R"({"port": 65536})", "invalid args `port` for command `port_owner`: invalid value: integer, expected u16"},
      {"port_owner", R"({"port": -1})", "invalid args `port` for command `port_owner`: invalid value: integer, expected u16"},
      {"port_owner", R"({"port": 5.0})", "invalid args `port` for command `port_owner`: invalid type: floating point, expected u16"},
      {"bw_node_test", R"({})", "command bw_node_test missing required key port"},
      // signed 64-bit
      {"shop_order", R"({"plan": -9223372036854775808})", ""},
      {"shop_order", R"({"plan": 9223372036854775808})",
       "invalid args `plan` for command `shop_order`: invalid value: integer, expected i64"},
      {"shop_order", R"({"plan": 1, "gb": "2"})", "invalid args `gb` for command `shop_order`: invalid type: string, expected i64"},
      // unsigned 64-bit; the exact spelling clientTs
      {"sync_push", R"({"revision": 18446744073709551615, "payload": "", "clientTs": 0, "force": true})", ""},
      {"sync_push", R"({"revision": -1, "payload": "", "clientTs": 0, "force": true})",
       "invalid args `revision` for command `sync_push`: invalid value: integer, expected u64"},
      {"sync_push", R"({"revision": 1, "payload": "", "client_ts": 0, "force": true})",
       "command sync_push missing required key clientTs"},
      {"read_run_log", R"({"tail": "5"})", "invalid args `tail` for command `read_run_log`: invalid type: string, expected u64"},
      // number
      {"log_layout", R"({"content": 1, "viewport": 2.5, "scroll": -3})", ""},
      {"log_layout", R"({"content": 1, "viewport": true, "scroll": 3})",
       "invalid args `viewport` for command `log_layout`: invalid type: boolean, expected f64"},
      // list of texts
      {"bw_node_prepare", R"({"names": []})", ""},
      {"bw_node_prepare", R"({"names": ["a", 1]})",
       "invalid args `names` for command `bw_node_prepare`: invalid type: integer, expected a string"},
      {"bw_node_prepare", R"({"names": "a"})",
       "invalid args `names` for command `bw_node_prepare`: invalid type: string, expected a sequence of strings"},
      // any value, null included
      {"settings_set", R"({"v": null})", ""},
      {"settings_set", R"({})", "command settings_set missing required key v"},
  };
  for (auto& c : cases) {
    const Command* cmd = find_command(c.cmd);
    ASSERT_TRUE(cmd) << c.cmd;
    // Only the check runs here, never the command's body, so rows for orders or sign-ups have no
    // effect.
    auto r = check_args(*cmd, json::parse(c.args));
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.cmd << " " << c.args << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.cmd << " " << c.args;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The password is given as a list to force a type mismatch. The error may name the kind of value
// it found but not its content, which keeps secrets out of messages.
TEST(CommandTable, MismatchTextsNeverEchoTheValue) {
  auto r = check_args(*find_command("auth_login"), json::parse(R"({"email": "a", "password": ["hunter2"]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
}

TEST(CommandTable, DirectCommandsAnswerBeforeTheHandlerReturnsAndTasksLater) {
  test::TestEnv env;
  std::thread::id where;
  auto r = call("read_run_log", json::object(), &where);
  ASSERT_TRUE(r);
  // The fresh environment has no run log, and that is an empty text rather than an error.
  EXPECT_EQ(*r, "");
  // The same thread id shows that the body ran inside invoke_handler, before it returned.
  EXPECT_EQ(where, std::this_thread::get_id());

  auto s = call("settings_set", json{{"v", {{"toast_seconds", 9}}}}, &where);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "已保存");
  EXPECT_NE(where, std::this_thread::get_id());
  // Reading the value back shows that the save had taken effect by the time it was answered. The
  // null arguments pass because this command requires none.
  EXPECT_EQ(call("settings_get", nullptr).value()["toast_seconds"], 9);

  // Wrong arguments to a known command are reported through the callback like any other answer;
  // only unknown names make invoke_handler return false.
  auto bad = call("read_run_log", json{{"tail", "5"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `tail` for command `read_run_log`: invalid type: string, expected u64");
}

// An exception must not escape from any of the three ways to run a body, since the page would then
// wait for an answer that never comes.
TEST(CommandTable, AFaultInABodyIsLoggedAndAnswered) {
  test::TestEnv env;
  for (RunsAs runs : {RunsAs::direct, RunsAs::task, RunsAs::blocking}) {
    Command boom{"boom", {}, runs, [](const Args&) -> Outcome { throw std::runtime_error("kaput"); }};
    std::promise<Outcome> p;
    // dispatch takes the command itself, so one that is not in the table can be run. The future is
    // fetched only afterwards, which works because the promise keeps an answer that is already
    // there.
    dispatch(boom, Call{"boom", json::object(), "", [&](const Outcome& o) { p.set_value(o); }});
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "内部错误：kaput");
  }
  // A command without a body is answered with a text of its own instead of being called.
  Command unbuilt{"later", {}, RunsAs::task, nullptr};
  std::promise<Outcome> u;
  dispatch(unbuilt, Call{"later", json::object(), "", [&](const Outcome& o) { u.set_value(o); }});
  EXPECT_EQ(u.get_future().get().error(), "later 尚未实现");

  // The last member supplies the answer when the body throws, so the caller gets a normal result
  // of the expected shape in place of the error text.
  Command fallback{"probe", {}, RunsAs::blocking, [](const Args&) -> Outcome { throw std::runtime_error("x"); },
                   [](const std::string&) -> Outcome { return json{{"ok", false}, {"ms", 0}}; }};
  std::promise<Outcome> p;
  dispatch(fallback, Call{"probe", json::object(), "", [&](const Outcome& o) { p.set_value(o); }});
  EXPECT_EQ(p.get_future().get().value(), json({{"ok", false}, {"ms", 0}}));
  EXPECT_NE(env.read("app.log").find("[panic] command boom: kaput"), std::string::npos);
}

// Holds the blocking jobs of the test below until it lets them go.
std::shared_future<void> GATE;

// Fills the program with jobs that cannot finish, then checks that an ordinary task still gets its
// turn. If blocking jobs shared the task workers, settings_get would wait behind them until the
// gate opened.
TEST(CommandTable, BlockingJobsNeverHoldATaskWorker) {
  test::TestEnv env;
  std::promise<void> open;
  // A shared future lets all the jobs wait on the same gate; a plain one is meant for a single
  // reader.
  GATE = open.get_future().share();
  Command slow{"slow", {}, RunsAs::blocking, [](const Args&) -> Outcome {
                 // The body captures nothing and reaches the gate through the variable outside the
                 // test.
                 GATE.wait();
                 return json("done");
               }};
  // With 8 hardware threads this makes 10 jobs. The count may be reported as 0 when it is unknown,
  // and two jobs are then still started.
  size_t jobs = std::thread::hardware_concurrency() + 2;
  std::vector<std::future<Outcome>> answers;
  for (size_t i = 0; i < jobs; ++i) {
    // Each job has its own promise, shared with its callback, so the answers can be collected one
    // by one later.
    auto a = std::make_shared<std::promise<Outcome>>();
    answers.push_back(a->get_future());
    dispatch(slow, Call{"slow", json::object(), "", [a](const Outcome& o) { a->set_value(o); }});
  }

  // More jobs run than there are task workers, and a task command is still answered at once.
  auto quick = std::make_shared<std::promise<Outcome>>();
  auto got = quick->get_future();
  invoke_handler(Call{"settings_get", json::object(), "main", [quick](const Outcome& o) { quick->set_value(o); }});
  // The result is only stored here and asserted after the gate is open, so that a failure does not
  // leave the test while the jobs are still held.
  bool answered = got.wait_for(3s) == std::future_status::ready;
  open.set_value();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(got.get());
  // Every job must also finish once released, so none may be dropped for having waited beyond the
  // number of workers.
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().value(), "done");
  }
}

}  // namespace
}  // namespace qv::app
