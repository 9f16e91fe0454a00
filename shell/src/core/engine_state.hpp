#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/panic.hpp"
#include "platform/app_paths.hpp"
#include "platform/system_facts.hpp"

namespace mirval {

class AppLog;          // log/app_log.hpp
class ChildProcess;    // engine/process.hpp
class EngineJob;       // engine/job.hpp
struct PendingUpdate;  // update/

// The engine's ready message: where it listens on loopback and the bearer token it expects.
struct Handshake {
  std::uint16_t port = 0;
  std::string token;
};

// The engine's notice that it is downloading a local model.
struct DownloadStart {
  std::optional<std::uint64_t> total;
};

// Everything more than one command, task or handler must see about the engine.
// Only ever touched through SharedState::with, under its one lock.
struct EngineState {
  std::shared_ptr<EngineJob> job;
  std::optional<DownloadStart> download_start;
  std::shared_ptr<PendingUpdate> pending_update;
  std::vector<std::string> warnings;  // distinct texts, oldest first, never shrinks
  std::optional<Handshake> handshake;
  std::optional<std::string> error;
  std::optional<std::string> diagnostic_log;
  std::optional<SystemFacts> system_facts;
  std::uint64_t in_flight = 0;
  bool busy = false;
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<AppLog> app_log;
  bool being_exists = false;
  bool closing = false;  // set once, never cleared
  // An end signal was taken: the close follows, once no being backup or restore holds it back.
  bool end_signalled = false;  // set once, never cleared
  bool auto_check_claimed = false;
  bool being_work = false;  // only ever true together with busy
  // The shell asked the engine to stop for a backup or restore: its end is expected.
  bool pausing = false;
  // Counts engine starts, so that the events of an earlier engine never touch a later one.
  std::uint64_t engine_generation = 0;
  // This copy's first engine has handshaked or ended. Set once, never cleared.
  bool first_outcome_seen = false;
  // An engine of this copy ended finding the being held by another copy's: this is the second
  // window until the program ends. Set once, never cleared, an engine restart included.
  bool second_window = false;
};

// EngineState behind one non-re-entrant lock. A holder that unwinds poisons the lock for good;
// whoever takes it afterwards panics (LockPoisoned), as every later user does. Taking it again on
// the thread that holds it panics too (and so poisons it) instead of hanging.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Runs f(EngineState&) under the lock. Keep it short: no waits, no I/O, no logging inside.
  template <class F>
  decltype(auto) with(F&& f) {
    // Taking the lock again on the thread that holds it would hang that thread for good.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) throw Panic("state lock taken twice");
    std::lock_guard lock(mutex_);
    if (poisoned_) throw LockPoisoned();
    Holder holder(owner_);
    try {
      return std::forward<F>(f)(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  struct Holder {
    explicit Holder(std::atomic<std::thread::id>& owner) : owner_(owner) { owner_.store(std::this_thread::get_id()); }
    ~Holder() { owner_.store(std::thread::id()); }
    std::atomic<std::thread::id>& owner_;
  };

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;
  bool poisoned_ = false;
  EngineState state_;
};

using StateRef = std::shared_ptr<SharedState>;

inline StateRef make_engine_state() { return std::make_shared<SharedState>(); }

// The most engine requests in flight at once: far above what a person's clicks and the page's
// serial polls make, and few enough that requests an engine never answers cannot take every
// thread or descriptor of the process.
inline constexpr std::uint64_t kEngineRequestLimit = 256;

// Counts one engine request in flight for as long as it lives.
class EngineRequestGuard {
 public:
  EngineRequestGuard(EngineRequestGuard&& other) noexcept : state_(std::move(other.state_)), place_(other.place_) {}
  EngineRequestGuard& operator=(EngineRequestGuard&&) = delete;
  ~EngineRequestGuard();

  // Whether more requests than the limit were in flight, this one included, when it began.
  bool beyond_limit() const { return place_ > kEngineRequestLimit; }

 private:
  friend Result<EngineRequestGuard> begin_engine_request(const StateRef& state);
  EngineRequestGuard(StateRef state, std::uint64_t place) : state_(std::move(state)), place_(place) {}
  StateRef state_;
  std::uint64_t place_;
};

// Marks an exclusive operation on the being (backup or restore) for as long as it lives.
class BeingWorkGuard {
 public:
  BeingWorkGuard(BeingWorkGuard&& other) noexcept : state_(std::move(other.state_)) {}
  BeingWorkGuard& operator=(BeingWorkGuard&&) = delete;
  ~BeingWorkGuard();

 private:
  friend Result<BeingWorkGuard> begin_being_exclusive(const StateRef& state);
  explicit BeingWorkGuard(StateRef state) : state_(std::move(state)) {}
  StateRef state_;
};

inline constexpr std::string_view kRestartingText = "MIRVAL is restarting. Please wait.";
inline constexpr std::string_view kBeingBusyText = "Please wait until your being has finished, then try again.";
inline constexpr std::string_view kEngineClosingText = "engine is closing";
inline constexpr std::string_view kEngineNotReadyText = "engine not ready";

Result<EngineRequestGuard> begin_engine_request(const StateRef& state);
Result<BeingWorkGuard> begin_being_exclusive(const StateRef& state);

// Appends text to the warnings unless an equal text is already there.
void add_warning(SharedState& state, std::string_view text);

struct EngineAddress {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::string token;
};
Result<EngineAddress> engine_base_url(SharedState& state);

// The being's folder: the roaming data folder joined with "being" (a relative "being" when the
// roaming folder cannot be resolved, so callers always get a path).
std::filesystem::path being_dir(const AppPaths& paths);

}  // namespace mirval
