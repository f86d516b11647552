#pragma once
// The JSON body of a bridge call, read within fixed bounds: a call may carry the largest import a
// page sends (a 16 MiB text), but no body can make the program build a tree many times its size
// or one so deep that writing it out again exhausts the stack.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::host {

inline constexpr size_t kMaxCallBody = 16u << 20;
inline constexpr size_t kMaxCallDepth = kMaxJsonDepth;
inline constexpr size_t kMaxCallValues = 500'000;
// All call bodies in flight together: a few of the largest at once, any number of small ones.
inline constexpr size_t kCallBodyBudget = 64u << 20;

// The bytes the call bodies in flight hold, shared by every request worker.
class CallBodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallBodyBudget(size_t total) : total_(total) {}
  // Takes n more bytes, waiting until they are free; false when they are not by the deadline.
  bool take(size_t n, Clock::time_point until);
  void give(size_t n);

 private:
  const size_t total_;
  std::mutex lock_;
  std::condition_variable freed_;
  size_t used_ = 0;
};

// One call's share of the budget, given back when it ends.
class CallBodyHold {
 public:
  explicit CallBodyHold(CallBodyBudget& budget) : budget_(budget) {}
  ~CallBodyHold() { budget_.give(held_); }
  CallBodyHold(const CallBodyHold&) = delete;
  CallBodyHold& operator=(const CallBodyHold&) = delete;
  // Holds at least n bytes in all; false when the rest cannot be had by the deadline.
  bool hold(size_t n, CallBodyBudget::Clock::time_point until) {
    if (n <= held_) return true;
    if (!budget_.take(n - held_, until)) return false;
    held_ = n;
    return true;
  }

 private:
  CallBodyBudget& budget_;
  size_t held_ = 0;
};

// The parsed body, or the error text for the page: not JSON, or past a bound.
expected<json, std::string> parse_call_body(std::string_view body);

}  // namespace qv::host
