#include <deque>
#include <exception>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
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

// One turn's stream, on the driver's thread. The lines of each piece of the reply become events
// at once; those the page has no room for wait here, and the reply is not read on (the next piece
// is refused, so libcurl holds it) until the page has taken them. The answer goes after the last
// event.
class ConverseReader : public std::enable_shared_from_this<ConverseReader> {
 public:
  ConverseReader(StateRef state, std::shared_ptr<PageBridge> bridge, std::string conversation_json,
                 EngineRequestGuard guard, EngineDone<std::uint64_t> done)
      : state_(std::move(state)),
        bridge_(std::move(bridge)),
        conversation_json_(std::move(conversation_json)),
        done_(std::move(done)),
        guard_(std::move(guard)) {}

  bool take(std::string_view piece, const RequestRef& request) {
    if (broken_) std::rethrow_exception(broken_);
    request_ = request;
    if (!pending_.empty()) {
      refused_ = true;
      return false;
    }
    for (const auto& line : decode_stream_chunk(buffer_, piece)) forward_converse_line(line);
    pump();
    return true;
  }

  void end(const HttpResult<EngineReply>& reply) {
    if (broken_) std::rethrow_exception(broken_);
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
    pump();
  }

 private:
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

  // Gives the page what it has room for; then the answer, or the reply goes on.
  void pump() {
    while (!pending_.empty()) {
      if (!bridge_->try_emit(event_, pending_.front())) {
        bridge_->when_room(on_room());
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
    } else {
      resume_if_refused();
    }
  }

  std::function<void()> on_room() {
    return [self = shared_from_this()] {
      run_on_driver([self] {
        try {
          self->pump();
        } catch (...) {
          // Emitting failed: the stream stops, a panic of this call, from the transfer (at its next
          // piece or its end) or here when the transfer has ended already.
          if (self->outcome_) throw;
          self->broken_ = std::current_exception();
          self->resume_if_refused();
        }
      });
    };
  }

  void resume_if_refused() {
    if (std::exchange(refused_, false)) resume_engine_request(request_);
  }

  StateRef state_;
  std::shared_ptr<PageBridge> bridge_;
  const std::string conversation_json_;  // written once, copied into every event
  const std::string event_{kConverseEvent};
  RequestRef request_;  // known from its first piece
  LineBuffer buffer_;
  std::uint64_t seq_ = 0;
  std::deque<std::string> pending_;  // events the page had no room for yet, in order
  bool refused_ = false;             // a piece was refused: the reply waits for the page
  std::optional<Result<std::uint64_t>> outcome_;
  std::exception_ptr broken_;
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
       [reader](HttpResult<EngineReply> reply) { reader->end(reply); }});
}

}  // namespace mirval
