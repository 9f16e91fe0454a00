#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/page_bridge.hpp"

namespace mirval::test {

// A PageBridge that keeps everything sent to the page, in the order it was sent.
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

  // The answer to the call, waiting for it up to the limit.
  std::optional<Entry> wait_answer(CallId call, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<Entry> entries() const;
  std::vector<std::string> payloads(const std::string& event) const;

 private:
  void add(Entry entry);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace mirval::test
