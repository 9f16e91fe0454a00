#include "support/recording_bridge.hpp"

namespace mirval::test {

void RecordingBridge::emit(const std::string& event, std::string payload_json) {
  add({Kind::emit, 0, event, std::move(payload_json)});
}
void RecordingBridge::resolve(CallId call, std::string value_json) {
  add({Kind::resolve, call, {}, std::move(value_json)});
}
void RecordingBridge::reject(CallId call, std::string text) { add({Kind::reject, call, {}, std::move(text)}); }

void RecordingBridge::add(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::optional<RecordingBridge::Entry> RecordingBridge::wait_answer(CallId call, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Entry> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& e : entries_)
      if (e.kind != Kind::emit && e.call == call) found = e;
    return found.has_value();
  });
  return found;
}

std::vector<RecordingBridge::Entry> RecordingBridge::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingBridge::payloads(const std::string& event) const {
  std::vector<std::string> out;
  for (const auto& e : entries())
    if (e.kind == Kind::emit && e.event == event) out.push_back(e.text);
  return out;
}

}  // namespace mirval::test
