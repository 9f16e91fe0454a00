#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirval {

// Identifies one invoke from the page; answered exactly once.
using CallId = std::uint64_t;

// The answer to a call whose command panicked, so that the page is never left waiting.
inline constexpr std::string_view kInternalErrorText = "internal error";

// The shell's side of the page bridge. Every method is safe to call from any thread, and all of
// them travel through one FIFO queue to the page, so the events a call emits before it answers
// always reach the page before its answer. Values are JSON texts, written by the producer (pass-
// through JSON keeps its sorted keys, the shell's own records their member order). `emit` may
// wait, off the main thread, while too many earlier events have not yet reached the page, so
// that a fast producer is slowed to the page's pace instead of piling up (kBackPressureEvents and
// kBackPressureBytes); a producer that must not wait uses try_emit instead.
class PageBridge {
 public:
  virtual ~PageBridge() = default;
  virtual void emit(const std::string& event, std::string payload_json) = 0;
  // Emits as emit does, unless emit would wait: then the payload stays with the caller and the
  // answer is false. A bridge that never holds a producer back just emits.
  virtual bool try_emit(const std::string& event, std::string& payload_json) {
    emit(event, std::move(payload_json));
    return true;
  }
  // Calls wake once (from any thread; it must not wait) when an emit would no longer wait, at once
  // when it would not now, or when the page has gone.
  virtual void when_room(std::function<void()> wake) { wake(); }
  virtual void resolve(CallId call, std::string value_json) = 0;
  virtual void reject(CallId call, std::string text) = 0;
};

}  // namespace mirval
