#include "engine/output_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/retry_on_eintr.hpp"
#include "core/panic.hpp"
#include "engine/child_launch.hpp"
#include "engine/event_channel.hpp"
#include "engine/process_leader.hpp"

namespace mirval {
namespace {

ProcessEvent text_event(ProcessEvent::Kind kind, std::string text) {
  ProcessEvent event;
  event.kind = kind;
  event.data = std::move(text);
  return event;
}

ProcessEvent error_event(std::string_view what) {
  return text_event(ProcessEvent::Kind::error, std::string(what) + ": " + std::strerror(errno));
}

// At most this much is read from one pipe per wake-up, so that a flood on one stream never
// keeps the other stream or the child's end from being seen.
constexpr std::size_t kReadPerWake = 16 * 1024;

// Splits one pipe's bytes into line events; drops lines longer than the limit whole.
class LineReader {
 public:
  LineReader(UniqueFd fd, ProcessEvent::Kind kind, EventChannel& channel, LineLimit limit)
      : fd_(std::move(fd)), kind_(kind), channel_(channel), limit_(limit) {}

  bool open() const { return static_cast<bool>(fd_); }
  int fd() const { return open() ? fd_.get() : -1; }

  // One read of at most kReadPerWake bytes; at the pipe's end, delivers the unfinished line and
  // closes it. The number of bytes read.
  std::size_t read_some(std::size_t limit = kReadPerWake) {
    char buffer[kReadPerWake];
    for (;;) {
      if (!open()) return 0;
      const ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), buffer, std::min(limit, sizeof buffer)); });
      if (n > 0) {
        feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EAGAIN) return 0;
      if (n < 0) channel_.push(error_event("output could not be read"));
      finish();
      return 0;
    }
  }

  // After the child's end: what the pipe holds at this moment, and no more. Everything the child
  // wrote is in it; a descendant that keeps writing to the inherited pipe could go on forever.
  void drain_queued() {
    int queued = 0;
    if (!open() || ::ioctl(fd_.get(), FIONREAD, &queued) != 0) return;
    for (std::size_t left = static_cast<std::size_t>(std::max(queued, 0)); left > 0;) {
      const std::size_t n = read_some(left);
      if (n == 0) return;
      left -= std::min(left, n);
    }
  }

  void finish() {
    if (!discarding_ && !pending_.empty()) deliver();
    pending_.clear();
    fd_.reset();
  }

 private:
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const bool ends_line = newline != std::string_view::npos;
      const std::string_view part = bytes.substr(0, ends_line ? newline + 1 : bytes.size());
      bytes.remove_prefix(part.size());
      if (!discarding_) {
        if (limit_ && pending_.size() + part.size() - (ends_line ? 1 : 0) > *limit_) {
          discarding_ = true;
          pending_.clear();
        } else {
          pending_.append(part);
        }
      }
      if (ends_line) {
        if (!discarding_) deliver();
        pending_.clear();
        discarding_ = false;
      }
    }
  }

  void deliver() { channel_.push(text_event(kind_, pending_)); }

  UniqueFd fd_;
  ProcessEvent::Kind kind_;
  EventChannel& channel_;
  LineLimit limit_;
  std::string pending_;
  bool discarding_ = false;
};

// Delivers the child's lines until it ends, then its end. The end is the child's exit, not the
// pipes' closing: a descendant may hold them open for much longer. Whatever the child wrote
// before it exited is already in the pipes and is delivered before the terminated event. Each
// wake-up reads a bounded amount from each ready pipe and then looks at the pidfd, so a flood
// on either pipe neither starves the other nor hides the end.
void pump_events(const std::shared_ptr<ProcessLeader>& leader, UniqueFd out, UniqueFd err,
                 const std::shared_ptr<EventChannel>& channel, LineLimit limit) {
  LineReader readers[] = {{std::move(out), ProcessEvent::Kind::stdout_line, *channel, limit},
                          {std::move(err), ProcessEvent::Kind::stderr_line, *channel, limit}};
  for (;;) {
    pollfd fds[3] = {{leader->pidfd(), POLLIN, 0}, {readers[0].fd(), POLLIN, 0}, {readers[1].fd(), POLLIN, 0}};
    if (retry_on_eintr([&] { return ::poll(fds, 3, -1); }) < 0) {
      channel->push(error_event("output could not be read"));
      break;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i + 1].revents != 0) readers[i].read_some();
    if (fds[0].revents != 0) break;
  }
  for (auto& reader : readers) {
    reader.drain_queued();
    reader.finish();
  }
  const auto end = leader->end();
  if (!end.ok()) {
    channel->push(text_event(ProcessEvent::Kind::error, end.error()));
    return;
  }
  ProcessEvent event = text_event(ProcessEvent::Kind::terminated, {});
  event.code = end.value().code;
  event.signal = end.value().signal;
  channel->push(std::move(event));
}

// The pump thread's body. Whatever happens in it, the consumer sees the channel close.
void pump_output(std::shared_ptr<ProcessLeader> leader, UniqueFd out, UniqueFd err,
                 std::shared_ptr<EventChannel> channel, LineLimit limit) {
  run_catching_panics([&] { pump_events(leader, std::move(out), std::move(err), channel, limit); });
  channel->close();
}

}  // namespace

SpawnedProcess start_events(std::shared_ptr<ProcessLeader> leader, ChildLaunch& launch, LineLimit line_limit,
                            const ThreadStarter& start_thread) {
  for (UniqueFd* fd : {&launch.out.read, &launch.err.read})
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  auto channel = std::make_shared<EventChannel>();
  // Shared, as a thread's body must be copyable; the pump takes them out.
  auto pipes = std::make_shared<std::pair<UniqueFd, UniqueFd>>(std::move(launch.out.read), std::move(launch.err.read));
  std::function<void()> pump = [leader, pipes, channel, line_limit] {
    pump_output(leader, std::move(pipes->first), std::move(pipes->second), channel, line_limit);
  };
  if (start_thread)
    start_thread(std::move(pump));
  else
    std::thread(std::move(pump)).detach();
  return SpawnedProcess{std::make_shared<ChildProcess>(std::move(leader), std::move(launch.in.write)),
                        ProcessEvents(channel)};
}

}  // namespace mirval
