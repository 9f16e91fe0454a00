#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "engine/shutdown.hpp"

namespace mirval {
namespace {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kClientFailed = "shutdown client failed";
inline constexpr std::string_view kRequestFailed = "shutdown request failed";
inline constexpr std::string_view kRefused = "shutdown refused";
inline constexpr std::string_view kTimedOut = "shutdown timed out";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlDeleter>;

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST "/shutdown" to the engine on loopback, through no proxy, bounded by limit. The
// reply's status is all that matters; its body is never read.
Status post_shutdown(const Handshake& target, milliseconds limit) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return fail(std::string(kClientFailed));
  // Appending to a list keeps its head, so the owner stays valid.
  CurlHeaders headers(curl_slist_append(nullptr, ("Authorization: Bearer " + target.token).c_str()));
  if (!headers || !curl_slist_append(headers.get(), "Content-Type: application/json"))
    return fail(std::string(kClientFailed));

  const std::string url = "http://127.0.0.1:" + std::to_string(target.port) + "/shutdown";
  CURL* c = curl.get();
  const bool configured =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(limit.count(), 1))) ==
          CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body) == CURLE_OK;
  if (!configured) return fail(std::string(kClientFailed));

  const CURLcode sent = curl_easy_perform(c);
  if (sent == CURLE_OPERATION_TIMEDOUT) return fail(std::string(kTimedOut));
  if (sent != CURLE_OK) return fail(std::string(kRequestFailed));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 202) return fail(std::string(kRefused));
  return success();
}

}  // namespace

ShutdownTarget read_shutdown_target(SharedState& state) {
  return state.with([](EngineState& s) { return ShutdownTarget{s.child != nullptr, s.handshake}; });
}

Status request_graceful_shutdown(SharedState& state, milliseconds limit, milliseconds poll) {
  const auto deadline = Clock::now() + limit;
  const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  // Poll `what` until it holds, or the limit has passed.
  const auto poll_until = [&](auto what) -> bool {
    for (;;) {
      if (what()) return true;
      if (left().count() <= 0) return false;
      std::this_thread::sleep_for(std::min(poll, left()));
    }
  };

  // An engine that is still starting is asked once it has handshaked, unless it ends first.
  ShutdownTarget target;
  if (!poll_until([&] {
        target = read_shutdown_target(state);
        return !target.child_present || target.handshake.has_value();
      }))
    return fail(std::string(kTimedOut));
  if (!target.child_present) return success();

  if (auto sent = post_shutdown(*target.handshake, left()); !sent.ok()) return sent;
  if (!poll_until([&] { return !read_shutdown_target(state).child_present; })) return fail(std::string(kTimedOut));
  return success();
}

}  // namespace mirval
