#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/page_bridge.hpp"

namespace mirval::test {

// A PageBridge that keeps everything sent to the page, in the order it was sent. It never holds a
// producer back unless told to, as a page that takes only so many events at a time.
class RecordingBridge : public PageBridge {
 public:
  enum class Kind { emit, resolve, reject };
  struct Entry {
    Kind kind;
    CallId call = 0;    // resolve and reject
    std::string event;  // emit
    std::string text;   // the payload, the value's JSON text or the rejection text
  };

  void emit(const std::string& event, std::string payload_json) override;
  void resolve(CallId call, std::string value_json) override;
  void reject(CallId call, std::string text) override;
  bool try_emit(const std::string& event, std::string& payload_json) override;
  void when_room(std::function<void()> wake) override;

  // From now on the page holds at most `room` events: try_emit refuses while that many have been
  // emitted and not yet taken (take_held).
  void hold_after(std::size_t room);
  // Waits up to the limit until a producer waits for room; whether one does.
  bool wait_held_back(std::chrono::milliseconds limit);
  // The page takes every event it holds; the producers waiting for room are woken.
  void take_held();
  // The most events held at once, emit's included.
  std::size_t most_held() const;
  // From now on only the last `kept` events are kept (answers all are), as a page that shows only
  // the latest: a stream that runs for long takes no more memory.
  void keep_last_events(std::size_t kept);
  // From now on emitting throws once `count` more events have been emitted, as a page whose
  // events cannot be given any more.
  void fail_emits_after(std::size_t count);

  // The answer to the call, waiting for it up to the limit.
  std::optional<Entry> wait_answer(CallId call, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<Entry> entries() const;
  std::vector<std::string> payloads(const std::string& event) const;

 private:
  void add(Entry entry);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::size_t room_ = 0;  // 0: no bound
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  std::size_t kept_events_ = 0;  // 0: every event
  std::size_t events_ = 0;       // kept now, counted while kept_events_ is set
  std::optional<std::size_t> emits_left_;  // before emitting throws
  std::vector<std::function<void()>> waiting_for_room_;
};

}  // namespace mirval::test
