#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  // Writes to a peer that went away must fail with EPIPE, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
