#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/back_pressure.hpp"
#include "engine/process.hpp"

namespace mirval {

// Carries one child's events from its pump thread to their consumer. Bounded in events and in
// bytes (one event always fits, however long its line), so that a child flooding its output is
// slowed down by its own pipe instead of growing the shell's memory.
class EventChannel {
 public:
  void push(ProcessEvent event) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] {
        return abandoned_ || queue_.empty() || (queue_.size() < kBackPressureEvents && bytes_ < kBackPressureBytes);
      });
      if (abandoned_) return;
      bytes_ += event.data.size();
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The consumer is gone: drop what is queued and everything that comes later.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      queue_.clear();
      bytes_ = 0;
    }
    room_.notify_all();
  }
  std::optional<ProcessEvent> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    ProcessEvent event = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= event.data.size();
    lock.unlock();
    room_.notify_one();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ProcessEvent> queue_;
  std::size_t bytes_ = 0;  // of the queued events' data
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace mirval
