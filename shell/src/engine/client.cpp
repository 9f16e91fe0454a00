#include "engine/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "engine/curl_handle.hpp"
#include "engine/transfer_driver.hpp"

namespace mirval {
namespace {

// What a header value may hold; anything else (a line break above all) makes the request unbuildable.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// One transfer's state, shared with libcurl's callbacks on the driver's thread. Exceptions never
// cross into libcurl: they are parked here, the transfer is aborted, and they are rethrown
// afterwards.
struct Transfer {
  bool streams = false;  // false: read the body whole
  CURL* curl = nullptr;
  bool head_only = false;  // the transfer stops at the end of the final head
  bool head_done = false;
  long status = 0;
  std::string body;
  std::exception_ptr thrown;
  DrivenTransfer driven;  // a streamed 2xx body goes through it to the reader
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      t.status = code;
      t.head_done = true;
      if (t.head_only) return 0;  // aborts the transfer: the status is all that was wanted
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  try {
    if (!t.streams || t.status < 200 || t.status > 299)
      t.body.append(chunk);
    else if (!t.driven.offer(chunk))
      return CURL_WRITEFUNC_PAUSE;
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return chunk.size();
}

Failure<HttpError> builder_error() { return {{HttpStage::send, "builder error"}}; }

HttpResult<EngineReply> perform(const EngineRequest& request, const std::function<void(std::string_view)>* on_chunk,
                                bool head_only = false) {
  init_curl_once();
  if (!is_header_value(request.token)) return builder_error();
  const CurlHandle curl(curl_easy_init());
  if (!curl) return builder_error();
  CURL* h = curl.get();

  const std::string authorization = "Authorization: Bearer " + request.token;
  CurlList headers(curl_slist_append(nullptr, authorization.c_str()));
  if (request.json_body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip
  }
  if (!headers) return builder_error();

  Transfer transfer;
  transfer.streams = on_chunk != nullptr;
  transfer.head_only = head_only;
  transfer.curl = h;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" turns every proxy off, the environment's included
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.json_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.time_limit)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.time_limit->count(), 1)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) return builder_error();

  const CURLcode rc = transfer.driven.perform(h, on_chunk);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  if (rc == CURLE_URL_MALFORMAT) return builder_error();
  if (head_only && transfer.head_done) return EngineReply{transfer.status, {}};
  if (rc != CURLE_OK && !transfer.head_done)
    return Failure<HttpError>{{HttpStage::send, "error sending request for url (" + request.url + ")"}};
  const bool streamed = on_chunk && transfer.status >= 200 && transfer.status <= 299;
  if (rc != CURLE_OK && (streamed || !on_chunk))
    return Failure<HttpError>{{HttpStage::body, "request or response body error"}};
  if (rc != CURLE_OK) transfer.body.clear();  // a failed reply whose body could not be read
  return EngineReply{transfer.status, std::move(transfer.body)};
}

}  // namespace

HttpResult<EngineReply> send_engine_request(const EngineRequest& request) { return perform(request, nullptr); }

HttpResult<long> send_engine_request_head(const EngineRequest& request) {
  auto reply = perform(request, nullptr, true);
  if (!reply.ok()) return reply.failure();
  return reply.value().status;
}

HttpResult<EngineReply> stream_engine_request(const EngineRequest& request,
                                              const std::function<void(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk);
}

namespace {

struct Reason {
  long status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(long status) {
  for (const auto& reason : kReasons)
    if (reason.status == status) return reason.phrase;
  return "<unknown status code>";
}

}  // namespace mirval
