#include <gtest/gtest.h>

#include "os/socket.h"

int main(int argc, char** argv) {
  // Writes to a peer that went away must fail, not end the test.
  qv::os::init_network();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
