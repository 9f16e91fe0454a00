#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mirval {

// One request to the engine's loopback HTTP interface. Each request gets a client of its own: no
// connection is reused, no time-out is set (but for the shutdown request), and no proxy is ever
// used (the token and the person's words must not leave the machine). Every transfer runs on one
// shared driver (transfer_driver.hpp), so that one in flight holds one descriptor, its socket, and
// no thread waits for it.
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

// A request started on the driver, to resume it; empty once it has ended.
using RequestRef = std::weak_ptr<void>;

// What a started request reports, on the driver's thread (transfer_driver.hpp); none of it may wait.
struct RequestHandlers {
  // The body of a 2xx reply piece by piece as it arrives, when set (the body of any other reply is
  // read whole into the result, empty when it cannot be read), with the request it belongs to.
  // False: the piece is not taken and the request waits until resume_engine_request, when the
  // same piece comes again.
  std::function<bool(std::string_view piece, const RequestRef& request)> on_chunk;
  // Once, with the reply or the failure. Not called when a handler threw: that is a panic.
  std::function<void(HttpResult<EngineReply>)> on_end;
};

// Starts the request; on_end is called on this thread when it cannot even start (a "builder
// error": no handle, or a header value that is none). The request counts as a running task
// (core/tasks.hpp) until it has ended.
void start_engine_request(const EngineRequest& request, RequestHandlers handlers);

// On the driver's thread: lets a request whose on_chunk refused a piece go on (it is given that
// piece again, perhaps before this returns); nothing for one that ended or never waited.
void resume_engine_request(const RequestRef& request);

// Sends the request and waits for the whole reply, whatever its status.
HttpResult<EngineReply> send_engine_request(const EngineRequest& request);

// Sends the request, waits, and takes the status as soon as the reply's head has arrived; the body
// is never read, so a peer that ends before it has sent the body whole still gave its answer.
HttpResult<long> send_engine_request_head(const EngineRequest& request);

// The standard reason phrase of an HTTP status code, "<unknown status code>" for one without.
std::string_view reason_phrase(long status);

}  // namespace mirval
