#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/updater_failure.hpp"

namespace mirval {

// How the updater talks to its servers. Requests follow the environment's proxy settings, as any
// program's downloads do; TLS is always verified (against the system's store unless a CA file is
// given, which only tests do) and redirects may only lead to https addresses.
struct HttpsClientOptions {
  std::string user_agent;
  std::chrono::milliseconds time_limit{300'000};  // the whole request, connecting to the end of the body
  std::optional<std::filesystem::path> ca_file;
};

struct HttpsGet {
  std::string url;
  std::string accept;            // the Accept header
  std::uint64_t body_limit = 0;  // 0: no limit; a longer body fails as InvalidResponse
  // Called with each piece of a 2xx answer's body and its Content-Length when valid; nothing of a
  // body is read when the status is not 2xx. Answering false ends the request there.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> length)> on_chunk;
};

struct HttpsReply {
  long status = 0;
  std::string body;  // a 2xx body, when no chunk callback took it
};

// One GET. A status outside 200 to 299 fails with HttpStatus ("Download request failed with
// status: N") before any of its body is read.
Result<HttpsReply, UpdaterFailure> https_get(const HttpsClientOptions& options, const HttpsGet& request);

// Whether the text is an https address (the only scheme the updater speaks).
bool is_https_url(std::string_view url);

}  // namespace mirval
