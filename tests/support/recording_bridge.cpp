/*
 * Keeps one list of everything sent to the page, under one mutex that also guards the counters for
 * room, retention and forced failure. Events and answers all pass through add, which wakes whoever
 * waits; try_emit checks for room and then emits. Producers' wake callbacks run outside the lock,
 * so they may call back into the bridge.
 */
#include "support/recording_bridge.hpp"

#include <algorithm>
#include <stdexcept>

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
    const bool event = entry.kind == Kind::emit;
    // With 2 left, two events pass (2 to 1, 1 to 0). The third finds 0 and throws, after the
    // decrement has wrapped the counter round, which is why it is set to 0 again.
    if (event && emits_left_ && (*emits_left_)-- == 0) {
      emits_left_ = 0;  // and so on for every event after it
      throw std::runtime_error("the page took no more events");
    }
    // emit itself is not bound by room_, so the highest count can exceed it.
    if (event) most_held_ = std::max(most_held_, ++held_);
    entries_.push_back(std::move(entry));
    if (event && kept_events_ != 0 && ++events_ > kept_events_) {
      // The first emit entry is the oldest event; answers around it stay in place.
      entries_.erase(std::ranges::find(entries_, Kind::emit, &Entry::kind));
      --events_;
    }
  }
  changed_.notify_all();
}

bool RecordingBridge::try_emit(const std::string& event, std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (room_ != 0 && held_ >= room_) return false;
  }
  // add takes the same mutex, so the lock must be released first. A refusal above leaves the
  // payload unmoved, and the producer can offer it again.
  emit(event, std::move(payload_json));
  return true;
}

void RecordingBridge::when_room(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (room_ != 0 && held_ >= room_) {
      waiting_for_room_.push_back(std::move(wake));
      changed_.notify_all();
      return;
    }
  }
  wake();
}

void RecordingBridge::hold_after(std::size_t room) {
  std::lock_guard lock(mutex_);
  room_ = room;
  held_ = most_held_ = 0;
}

bool RecordingBridge::wait_held_back(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !waiting_for_room_.empty(); });
}

void RecordingBridge::take_held() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    held_ = 0;
    // Emptied before the wakes run: one that finds no room again registers in the fresh list, not
    // in the one being walked.
    wakes.swap(waiting_for_room_);
  }
  for (const auto& wake : wakes) wake();
}

void RecordingBridge::keep_last_events(std::size_t kept) {
  std::lock_guard lock(mutex_);
  kept_events_ = kept;
  // add counts events only while a bound is set, so those already recorded are counted here.
  events_ = static_cast<std::size_t>(std::ranges::count(entries_, Kind::emit, &Entry::kind));
}

void RecordingBridge::fail_emits_after(std::size_t count) {
  std::lock_guard lock(mutex_);
  emits_left_ = count;
}

std::size_t RecordingBridge::most_held() const {
  std::lock_guard lock(mutex_);
  return most_held_;
}

std::optional<RecordingBridge::Entry> RecordingBridge::wait_answer(CallId call, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Entry> found;
  // Every check scans the whole list, so an answer that came before the call is found at once. If
  // a call has several, the last one is returned.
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
