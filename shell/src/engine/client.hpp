#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mirval {

// One request to the engine's loopback HTTP interface. Each request gets a client of its own: no
// connection is reused, no time-out is set (but for the shutdown request), and no proxy is ever
// used (the token and the person's words must not leave the machine). Every transfer runs on one
// shared driver (transfer_driver.hpp), so that one in flight holds one descriptor, its socket.
struct EngineRequest {
  std::string url;
  std::string token;                     // sent as "Authorization: Bearer <token>"
  std::optional<std::string> json_body;  // none: a GET; else a POST with "Content-Type: application/json"
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;  // for the whole request, when given
};

struct EngineReply {
  long status = 0;
  std::string body;
};

// Where a request failed: before the reply's head (or while building it), or while reading its body.
enum class HttpStage { send, body };

struct HttpError {
  HttpStage stage;
  std::string text;  // the client's description, e.g. "error sending request for url (…)"
};

template <class T>
using HttpResult = Result<T, HttpError>;

inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// Sends the request and reads the whole reply, whatever its status.
HttpResult<EngineReply> send_engine_request(const EngineRequest& request);

// Sends the request and takes the status as soon as the reply's head has arrived; the body is
// never read, so a peer that ends before it has sent the body whole still gave its answer.
HttpResult<long> send_engine_request_head(const EngineRequest& request);

// Sends the request; the body of a 2xx reply goes to on_chunk piece by piece as it arrives, the
// body of any other reply is read whole into the result (empty when it cannot be read).
HttpResult<EngineReply> stream_engine_request(const EngineRequest& request,
                                              const std::function<void(std::string_view)>& on_chunk);

// The standard reason phrase of an HTTP status code, "<unknown status code>" for one without.
std::string_view reason_phrase(long status);

}  // namespace mirval
