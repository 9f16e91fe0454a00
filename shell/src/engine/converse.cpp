#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "engine/client.hpp"
#include "engine/commands.hpp"
#include "engine/converse_stream.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

struct CallData {
  SharedState& state;
  PageBridge& bridge;
  const std::string& conversation_json;  // written once, copied into every event
};

bool marks_error(const nlohmann::json& line) {
  if (!line.is_object()) return false;
  if (line.contains("error")) return true;
  const auto t = line.find("t");
  return t != line.end() && t->is_string() && t->get_ref<const std::string&>() == "error";
}

void forward_converse_line(const CallData& call, const nlohmann::json& line, std::uint64_t& seq) {
  if (marks_error(line)) write_app_log(call.state, "ERROR", "Application operation failed");
  ++seq;
  // ConverseLine, written by hand to keep its member order around the pass-through line.
  std::string payload = "{\"conversation\":";
  payload += call.conversation_json;
  payload += ",\"seq\":";
  payload += std::to_string(seq);
  payload += ",\"line\":";
  payload += compact_json(line);
  payload += '}';
  call.bridge.emit(std::string(kConverseEvent), std::move(payload));
}

}  // namespace

Result<std::uint64_t> engine_converse(const StateRef& state, PageBridge& bridge, const ConverseTurn& turn) {
  auto guard = begin_engine_request(state);
  if (!guard) return fail(guard.error());
  const auto address = engine_base_url(*state);
  if (!address) return fail(address.error());

  const nlohmann::json body = {
      {"continue_from", turn.continue_from ? nlohmann::json(*turn.continue_from) : nlohmann::json(nullptr)},
      {"said_id", true},
      {"text", turn.text},
  };
  const std::string conversation_json = compact_json(nlohmann::json(turn.conversation));
  const CallData call{*state, bridge, conversation_json};
  LineBuffer buffer;
  std::uint64_t seq = 0;
  const auto reply = stream_engine_request(
      {address.value().base_url + "/converse", address.value().token, compact_json(body)}, [&](std::string_view chunk) {
        for (const auto& line : decode_stream_chunk(buffer, chunk)) forward_converse_line(call, line, seq);
      });
  if (!reply) {
    write_app_log(*state, "ERROR", "Application stream failed");
    return fail(reply.error().text);
  }
  const long status = reply.value().status;
  if (status < 200 || status > 299) {
    write_app_log(*state, "ERROR", "Application request failed");
    return fail("engine " + std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " +
                to_valid_utf8(reply.value().body));
  }
  if (const auto last = finish_stream(buffer)) forward_converse_line(call, *last, seq);
  return seq;
}

}  // namespace mirval
