#pragma once
// A private world per test: data directory, OS stand-in state (HOME, XDG_CONFIG_HOME), temporary
// folder and runtime folder (XDG_RUNTIME_DIR, where a started program's single-instance channel
// lies) all under one fresh folder, removed afterwards. Nothing touches the real user folders.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  void write(const std::filesystem::path& rel_to_data, const std::string& bytes) const;
  std::string read(const std::filesystem::path& rel_to_data) const;
  // A copy of the program and its core folder under root()/install, so that the start-up's ending
  // of leftover cores reaches only cores started from this copy, never another test's. Answers the
  // copy's path.
  std::filesystem::path install_program() const;

 private:
  std::filesystem::path root_;
  // The variables as they were, put back when the test ends (several TestEnvs may share a process).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the tests matching gtest_filter in a copy of this test program at env.root()/bin, beside a
// copy of the core folder: code that ends every core under the core folder then reaches only cores
// started from the copy, never another test's. The copy runs with QV_PRIVATE_COPY set. Answers ""
// when at least one test ran and all passed, else what the copy printed.
std::string run_in_private_copy(const TestEnv& env, const std::string& gtest_filter);
// Whether this program runs as such a copy; the tests meant for the copy skip elsewhere.
bool in_private_copy();

// Reads a whole file; "" when missing.
std::string slurp(const std::filesystem::path& p);

// How far the resident memory of this process rose, at its peak, above where it was while fn ran.
size_t growth_during(const std::function<void()>& fn);

}  // namespace qv::test
