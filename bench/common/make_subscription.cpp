// Writes the realistic subscription of bench/common/subscription.h with the given number of nodes,
// for benchmarks outside this build (the page benchmark):  make_subscription <nodes> <file>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/subscription.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: make_subscription <nodes> <file>\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << qv::bench::realistic_subscription(std::atoi(argv[1]));
  return out.good() ? 0 : 1;
}
