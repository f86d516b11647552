#include "main/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <thread>

namespace qv::app {
namespace {

// Created on first use and never destroyed: tasks may still run while the process exits.
asio::thread_pool& task_pool() {
  static auto* pool = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(32u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> fn) { asio::post(task_pool(), std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { asio::post(blocking_pool(), std::move(fn)); }

}  // namespace qv::app
