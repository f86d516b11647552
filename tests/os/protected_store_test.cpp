// The per-user protection of secrets kept in files: the form round-trips, stays unreadable to another
// user's key and to a damaged copy, and is told apart from plain text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/test_env.h"
#include "os/paths.h"
#include "os/protected_store.h"

namespace qv::os {
namespace {

const std::string SECRET = R"({"refresh":"r-1","token":"tok-4f1e","user":{"nickname":"小明"}})";

TEST(ProtectedStore, RoundTripsWithoutShowingThePlainTextAndKeepsTheKeyPrivate) {
  test::TestEnv env;
  auto a = protect_data(SECRET);
  auto b = protect_data(SECRET);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(looks_protected(*a));
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  EXPECT_EQ(a->find("tok-4f1e"), std::string::npos);
  auto back = unprotect_data(*a);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, SECRET);
  EXPECT_EQ(unprotect_data(*protect_data("")).value_or("x"), "");

  struct stat st {};
  ASSERT_EQ(::stat((os_state_dir() / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(ProtectedStore, AnotherUsersKeyCannotOpenIt) {
  test::TestEnv env;
  auto mine = protect_data(SECRET);
  ASSERT_TRUE(mine);
  // Another user: another home and state folder, so another key.
  std::string own_state = ::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", (env.root() / "other-user").c_str(), 1);
  ASSERT_TRUE(protect_data("their own"));
  auto theirs = unprotect_data(*mine);
  EXPECT_FALSE(theirs);
  ::setenv("XDG_CONFIG_HOME", own_state.c_str(), 1);
  EXPECT_EQ(unprotect_data(*mine).value_or(""), SECRET);
}

TEST(ProtectedStore, PlainTextAndDamagedFormsAreRefused) {
  test::TestEnv env;
  std::string good = *protect_data(SECRET);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& bad : {SECRET, std::string(), flipped, good.substr(0, 20), good.substr(0, good.size() - 1)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(unprotect_data(bad));
  }
  EXPECT_FALSE(looks_protected(SECRET));
  EXPECT_FALSE(looks_protected(""));
}

}  // namespace
}  // namespace qv::os
