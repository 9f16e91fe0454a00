#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/tasks.hpp"
#include "engine/client.hpp"
#include "engine/commands.hpp"
#include "engine/converse_stream.hpp"
#include "engine/transfer_driver.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

bool marks_error(const nlohmann::json& line) {
  if (!line.is_object()) return false;
  if (line.contains("error")) return true;
  const auto t = line.find("t");
  return t != line.end() && t->is_string() && t->get_ref<const std::string&>() == "error";
}

// One turn's stream. The driver only hands the reply's pieces over; their lines become events on
// a task of the pool, one such task at a time, so that a stream at full speed costs the driver's
// thread a copy and the other requests it drives never wait for the stream's JSON work. The
// driver refuses the next piece (libcurl holds it) while kUnreadLimit bytes wait to be read or
// the page has no room for the events read so far. The answer goes after the last event.
class ConverseReader : public std::enable_shared_from_this<ConverseReader> {
 public:
  ConverseReader(StateRef state, std::shared_ptr<PageBridge> bridge, std::string conversation_json,
                 EngineRequestGuard guard, EngineDone<std::uint64_t> done)
      : state_(std::move(state)),
        bridge_(std::move(bridge)),
        conversation_json_(std::move(conversation_json)),
        done_(std::move(done)),
        guard_(std::move(guard)) {}

  // On the driver's thread: a piece of the reply; false when it is refused for now.
  bool take(std::string_view piece, const RequestRef& request) {
    {
      std::lock_guard lock(mutex_);
      if (broken_) std::rethrow_exception(broken_);
      request_ = request;
      if (behind_ || unread_.size() >= kUnreadLimit) {
        refused_ = true;
        return false;
      }
      unread_.append(piece);
    }
    read_soon();
    return true;
  }

  // On the driver's thread: the reply has ended, after its last piece.
  void end(HttpResult<EngineReply> reply) {
    {
      std::lock_guard lock(mutex_);
      if (broken_) std::rethrow_exception(broken_);
      reply_.emplace(std::move(reply));
      replied_ = true;
    }
    read_soon();
  }

 private:
  // The most of the reply that waits for its lines to be read.
  static constexpr std::size_t kUnreadLimit = 64 * 1024;

  // What came in is read by the reading task running now, else by a new one; with no thread to be
  // had, by the driver.
  void read_soon() {
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
      if (std::exchange(reading_, true)) return;
    }
    auto read = [self = shared_from_this()] { self->read_all(); };
    try {
      spawn_task(read);
    } catch (const std::system_error&) {
      run_on_driver(read);
    }
  }

  // The reading task. A throw breaks the stream, and no task reads it again: the transfer ends
  // with the throw as its panic at its next piece or its end, or the panic is this task's when
  // the reply has ended already.
  void read_all() {
    try {
      while (read_what_came()) {
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (replied_) throw;
      broken_ = std::current_exception();
      if (std::exchange(refused_, false)) resume_on_driver();  // so that its next piece finds it broken
    }
  }

  // Reads what came since the last time and gives the page what it has room for; false when
  // nothing came, and the task ends.
  bool read_what_came() {
    std::string bytes;
    std::optional<HttpResult<EngineReply>> reply;
    {
      std::lock_guard lock(mutex_);
      if (!std::exchange(wanted_, false)) {
        reading_ = false;
        return false;
      }
      bytes.swap(unread_);
      reply.swap(reply_);
    }
    for (const auto& line : decode_stream_chunk(buffer_, bytes)) forward_converse_line(line);
    if (reply) finish(*reply);
    pump();
    std::lock_guard lock(mutex_);
    behind_ = !pending_.empty();
    if (!behind_ && std::exchange(refused_, false)) resume_on_driver();
    return true;
  }

  // Under the lock.
  void resume_on_driver() {
    run_on_driver([request = request_] { resume_engine_request(request); });
  }

  void finish(const HttpResult<EngineReply>& reply) {
    if (!reply) {
      write_app_log(*state_, "ERROR", "Application stream failed");
      outcome_ = fail(reply.error().text);
    } else if (const long status = reply.value().status; status < 200 || status > 299) {
      write_app_log(*state_, "ERROR", "Application request failed");
      outcome_ = fail("engine " + std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " +
                      to_valid_utf8(reply.value().body));
    } else {
      if (const auto last = finish_stream(buffer_)) forward_converse_line(*last);
      outcome_ = seq_;
    }
  }

  // Logs an error line, numbers the line and queues its event.
  void forward_converse_line(const nlohmann::json& line) {
    if (marks_error(line)) write_app_log(*state_, "ERROR", "Application operation failed");
    ++seq_;
    // ConverseLine, written by hand to keep its member order around the pass-through line.
    std::string payload = "{\"conversation\":";
    payload += conversation_json_;
    payload += ",\"seq\":";
    payload += std::to_string(seq_);
    payload += ",\"line\":";
    payload += compact_json(line);
    payload += '}';
    pending_.push_back(std::move(payload));
  }

  // Gives the page what it has room for, then the answer.
  void pump() {
    while (!pending_.empty()) {
      if (!bridge_->try_emit(event_, pending_.front())) {
        bridge_->when_room([self = shared_from_this()] { self->read_soon(); });
        return;
      }
      pending_.pop_front();
    }
    if (outcome_) {
      guard_.reset();  // released before the answer goes
      const auto done = std::move(done_);
      auto outcome = std::move(*outcome_);
      outcome_.reset();
      done(std::move(outcome));
    }
  }

  StateRef state_;
  std::shared_ptr<PageBridge> bridge_;
  const std::string conversation_json_;  // written once, copied into every event
  const std::string event_{kConverseEvent};

  // Shared by the driver and the reading task.
  std::mutex mutex_;
  RequestRef request_;  // known from its first piece
  std::string unread_;  // taken from the reply, not read yet
  std::optional<HttpResult<EngineReply>> reply_;
  bool replied_ = false;  // the reply has ended
  bool wanted_ = false;   // something came since the reading task last looked
  bool reading_ = false;  // a reading task runs (for good, once the stream is broken)
  bool behind_ = false;   // the page has no room for the events read so far
  bool refused_ = false;  // a piece was refused: the reply waits for the reading task
  std::exception_ptr broken_;

  // The reading task's alone.
  LineBuffer buffer_;
  std::uint64_t seq_ = 0;
  std::deque<std::string> pending_;  // events the page had no room for yet, in order
  std::optional<Result<std::uint64_t>> outcome_;
  // The guard goes first, also when the answer never comes (a panic): members go in reverse.
  EngineDone<std::uint64_t> done_;
  std::optional<EngineRequestGuard> guard_;
};

}  // namespace

void start_engine_converse(const StateRef& state, std::shared_ptr<PageBridge> bridge, const ConverseTurn& turn,
                           EngineDone<std::uint64_t> done) {
  auto guard = begin_engine_request(state);
  if (!guard) return done(fail(guard.error()));
  const auto address = engine_base_url(*state);
  if (!address) return done(fail(address.error()));

  const nlohmann::json body = {
      {"continue_from", turn.continue_from ? nlohmann::json(*turn.continue_from) : nlohmann::json(nullptr)},
      {"said_id", true},
      {"text", turn.text},
  };
  auto reader =
      std::make_shared<ConverseReader>(state, std::move(bridge), compact_json(nlohmann::json(turn.conversation)),
                                       std::move(guard).value(), std::move(done));
  start_engine_request(
      {address.value().base_url + "/converse", address.value().token, compact_json(body)},
      {[reader](std::string_view piece, const RequestRef& request) { return reader->take(piece, request); },
       [reader](HttpResult<EngineReply> reply) { reader->end(std::move(reply)); }});
}

}  // namespace mirval
