/*
 * Ties a channel to its consumer: destroying or overwriting a ProcessEvents abandons its channel,
 * which frees a push waiting for room.
 */
#include "engine/event_channel.hpp"

namespace mirval {

ProcessEvents::~ProcessEvents() {
  if (channel_) channel_->abandon();
}

ProcessEvents& ProcessEvents::operator=(ProcessEvents&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->abandon();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<ProcessEvent> ProcessEvents::receive() { return channel_->pop(); }

}  // namespace mirval
