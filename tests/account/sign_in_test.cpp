// Sign-in against the fake service: what auth.json holds after each command, how a login reply
// without a usable token is refused, and that no secret reaches an answer, a log or another file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/sign_in.h"
#include "auth/api.h"
#include "auth/auth_file.h"
#include "common/call_command.h"
#include "os/protected_store.h"
#include "service_world.h"

namespace qv::account {
namespace {

namespace fs = std::filesystem;
// Follows the sign-in file from login through profile changes to logout. The cases call the
// account functions or the command table, let the fake service answer by itself or with a body
// queued by login_reply, and then look at the answer, the members load_auth_file returns and the
// raw bytes on disk. Members are read through load_auth_file because the stored form is protected
// and cannot be compared as JSON text. Some cases write a plain auth.json first, the legacy form,
// which must still be readable.
const std::string EMAIL = "user@example.com", PASSWORD = "pass1234";

class SignIn : public test::ServiceWorld {
 protected:
  std::string file_bytes() const { return env.read("auth.json"); }
  // Puts body in place of the fake's own login reply, so that replies it would not give by itself
  // can be tried.
  void login_reply(const json& body) {
    fake->fault({{"server", "account"}, {"path", "/api/v1/auth/login"}, {"kind", "status"}, {"body", body}});
  }
  // items() walks a JSON object in sorted key order, so the expected lists are written
  // alphabetically and compare exactly.
  std::vector<std::string> keys(const json& v) const {
    std::vector<std::string> out;
    for (auto& [k, _] : v.items()) out.push_back(k);
    return out;
  }
};

TEST_F(SignIn, ALoginStoresExactlyRefreshTokenAndUserAndAnswersWithoutTheSecrets) {
  // The device id and sync state come from the earlier file; the exact key list below shows that a
  // login replaces the file instead of merging into it.
  env.write("auth.json", R"({"device_id":"legacy-0001","sync":{"at":5,"revision":4},"token":"old"})");
  auto r = auth_login(EMAIL, PASSWORD);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"user"}));
  EXPECT_EQ((*r)["user"]["email"], EMAIL);

  json stored = load_auth_file();
  EXPECT_EQ(keys(stored), (std::vector<std::string>{"refresh", "token", "user"}));
  std::string token = stored["token"];
  EXPECT_TRUE(fake->state()["tokens"].contains(token));
  EXPECT_EQ(stored["user"], (*r)["user"]);
  // On disk the plain file is gone, replaced by the protected form.
  std::string bytes = file_bytes();
  EXPECT_TRUE(os::looks_protected(bytes));
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // Masked with perms::all so that only the permission bits count: exactly read and write for the
  // owner, 0600.
  EXPECT_EQ(fs::status(auth_file_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fake->requests("account")[0]["body"], json_compact(json{{"email", EMAIL}, {"password", PASSWORD}}));
}

TEST_F(SignIn, ALoginReplyWithoutAUsableTokenLeavesTheFileAsItWas) {
  const std::string missing = "SERVER|登录响应缺少 token";
  struct {
    json body;
    std::string error;     // "" = stored
    json stored_refresh = nullptr;
  } cases[] = {
      {{{"ok", true}, {"data", {{"user", {{"id", 1}}}}}}, missing},
      {{{"ok", true}, {"data", {{"token", ""}, {"refresh", "r"}}}}, missing},
      {{{"ok", true}, {"data", {{"token", 0}}}}, missing},
      {{{"ok", true}, {"data", "tok"}}, missing},
      {{{"ok", true}}, missing},
      {{{"ok", false}, {"code", "INVALID_CREDENTIALS"}, {"msg", "密码错误"}}, "INVALID_CREDENTIALS|密码错误"},
      {{{"ok", true}, {"data", {{"token", "t-1"}, {"user", {{"id", 1}}}}}}, "", nullptr},
      {{{"ok", true}, {"data", {{"token", "t-2"}, {"refresh", {{"r", 1}}}}}}, "", {{"r", 1}}},
  };
  // A usable token is a non-empty string: an absent one, "", the number 0 and data that is no
  // object all give the same error. A missing refresh is stored as null, and an object is stored
  // as it came.
  for (auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // The sync member lets the successful rows show that a login drops it; the refused rows must
    // keep it.
    ASSERT_TRUE(save_auth_file({{"token", "before"}, {"sync", {{"at", 1}, {"revision", 2}}}}));
    std::string before = file_bytes();
    login_reply(c.body);
    auto r = auth_login(EMAIL, PASSWORD);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(file_bytes(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    json stored = load_auth_file();
    EXPECT_EQ(keys(stored), (std::vector<std::string>{"refresh", "token", "user"}));
    EXPECT_EQ(stored["refresh"], c.stored_refresh);
    EXPECT_FALSE(r->contains("token") || r->contains("refresh")) << r->dump();
  }
}

TEST_F(SignIn, AFailedWriteAfterALoginIsReportedPlainlyAndKeepsTheOldFile) {
  ASSERT_TRUE(save_auth_file({{"token", "earlier"}}));
  std::string before = file_bytes();
  // A directory with something in it, in the place of the temporary file, can be neither opened
  // for writing nor removed like a file, so the write fails before auth.json is touched.
  fs::create_directories(env.data() / "auth.tmp" / "in-the-way");
  auto r = auth_login(EMAIL, PASSWORD);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写 auth.json 失败：")) << r.error();
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(load_token(), "earlier");
}

TEST_F(SignIn, ConcurrentChangesOfTheFileLoseNothing) {
  ASSERT_TRUE(save_auth_file({{"token", "t"}}));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 10; ++i) set_auth_member("k" + std::to_string(w * 10 + i), i);
    });
  for (auto& t : writers) t.join();
  json stored = load_auth_file();
  // Four writers with ten keys each, k0 to k39, and the token make 41. Two overlapping
  // load-change-save rounds without a common lock could drop a key.
  EXPECT_EQ(stored.size(), 41u) << stored.dump();
  EXPECT_EQ(stored["token"], "t");
}

TEST_F(SignIn, AuthStateCountsOnlyANonEmptyStringToken) {
  struct {
    std::optional<std::string> plain_file;  // none: no file
    json answer;
  } cases[] = {
      {std::nullopt, {{"logged_in", false}}},
      {R"({"token":0})", {{"logged_in", false}}},
      {R"({"token":""})", {{"logged_in", false}}},
      {R"(["token"])", {{"logged_in", false}}},
      {"not json", {{"logged_in", false}}},
      {std::string("\0QVP1garbled", 12), {{"logged_in", false}}},
      {R"({"token":"t"})", {{"logged_in", true}, {"user", nullptr}}},
      {R"({"token":"t","user":{"nickname":"小明"}})", {{"logged_in", true}, {"user", {{"nickname", "小明"}}}}},
  };
  // The garbled row gives its length, 12, because a string built from the literal alone would end
  // at the leading NUL and be empty.
  for (auto& c : cases) {
    SCOPED_TRACE(c.plain_file.value_or("(none)"));
    fs::remove(auth_file_path());
    if (c.plain_file) env.write("auth.json", *c.plain_file);
    auto r = test::call_command("auth_state", json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.answer);
  }
}

TEST_F(SignIn, ProfileCallsReplaceOnlyTheUserAndALegacyFileTurnsProtected) {
  env.write("auth.json", R"({"sync":{"at":5,"revision":4},"token":"legacy-token"})");
  fake->patch_state({{"tokens", {{"legacy-token", EMAIL}}}});
  auto me = auth_me();
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["email"], EMAIL);
  EXPECT_TRUE(os::looks_protected(file_bytes()));
  json stored = load_auth_file();
  EXPECT_EQ(stored["token"], "legacy-token");
  // Unlike a login, auth_me keeps the other members, here the sync state, and only puts the fresh
  // user in.
  EXPECT_EQ(stored["sync"], json({{"at", 5}, {"revision", 4}}));
  EXPECT_EQ(stored["user"], *me);

  auto renamed = auth_set_nickname("新名字");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["nickname"], "新名字");
  EXPECT_EQ(load_auth_file()["user"], *renamed);
  EXPECT_EQ(fake->requests("account").back()["body"], R"({"nickname":"新名字"})");

  save_sync_state(9);
  EXPECT_EQ(load_sync_state()["revision"], 9);
  EXPECT_EQ(load_auth_file()["user"], *renamed);
}

TEST_F(SignIn, LogoutDeletesTheSignInAndKeepsTheDevice) {
  ASSERT_TRUE(auth_login(EMAIL, PASSWORD));
  env.write("device.json", R"({"device_id":"0123456789abcdef"})");
  // Forgets the login request, so that the empty list below shows logout to be purely local.
  fake->clear_requests();
  auto r = test::call_command("auth_logout", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json());
  EXPECT_FALSE(fs::exists(auth_file_path()));
  EXPECT_TRUE(fs::exists(env.data() / "device.json"));
  EXPECT_TRUE(fake->requests().empty());
  // The sync state goes with the file and reads as zeros from then on.
  EXPECT_EQ(load_sync_state(), json({{"at", 0}, {"revision", 0}}));
}

TEST_F(SignIn, RegistrationUsesTheMailedCodeAndSendCodeDefaultsToRegister) {
  for (auto [scene, sent] : {std::pair{"", "register"}, std::pair{"reset", "reset"}}) {
    ASSERT_TRUE(auth_send_code("new@example.com", scene));
    EXPECT_EQ(fake->requests("account").back()["body"],
              json_compact(json{{"email", "new@example.com"}, {"scene", sent}}));
  }
  EXPECT_EQ(auth_register("new@example.com", "000000", "pw").error(), "BAD_CODE|验证码不正确");
  auto r = auth_register("new@example.com", "123456", "pw");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["user"]["email"], "new@example.com");
  EXPECT_FALSE(r->contains("token"));
  EXPECT_EQ(fake->requests("account").back()["body"], R"({"code":"123456","email":"new@example.com","password":"pw"})");
  // Registering also signs in: the state now shows the new user without a separate login.
  EXPECT_EQ(auth_state()["user"]["email"], "new@example.com");
  auto meta = auth_meta();
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ((*meta)["domains"][0], "example.com");
}

TEST_F(SignIn, NoSecretReachesAnAnswerALogOrAnotherFile) {
  auto login = test::call_command("auth_login", {{"email", EMAIL}, {"password", PASSWORD}});
  ASSERT_TRUE(login) << login.error();
  json stored = load_auth_file();
  const std::string token = stored["token"], refresh = stored["refresh"];
  // Failures of every kind that log or answer texts.
  fake->fault({{"server", "resource"}, {"path", "/res/api/v1/shop/plans"}, {"kind", "close"}, {"times", 3}});
  // A braced list is evaluated from left to right, so the login with a wrong password runs last,
  // after the calls that need the sign-in.
  std::vector<app::Outcome> answers = {login,
                                       test::call_command("shop_plans", json::object()),
                                       test::call_command("auth_me", json::object()),
                                       test::call_command("auth_state", json::object()),
                                       test::call_command("auth_login", {{"email", EMAIL}, {"password", "wrong"}})};
  for (auto& a : answers) {
    std::string text = a ? json_compact(*a) : a.error();
    for (const std::string& secret : {token, refresh, PASSWORD}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // Shows that the failed requests did write to the log; without it the search for secrets could
  // pass on an empty log.
  EXPECT_NE(log().find("[res]"), std::string::npos);
  for (auto& e : fs::recursive_directory_iterator(env.root())) {
    // auth.json is skipped because it is the place where the token and the refresh value are kept.
    if (!e.is_regular_file() || e.path() == auth_file_path()) continue;
    std::string bytes = test::slurp(e.path());
    for (const std::string& secret : {token, refresh, PASSWORD})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qv::account
