#include "engine/client.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

namespace mirval {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a header value may hold; anything else (a line break above all) makes the request unbuildable.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// One transfer's state, shared with libcurl's callbacks. Exceptions never cross into libcurl:
// they are parked here, the transfer is aborted, and they are rethrown afterwards.
struct Transfer {
  const std::function<void(std::string_view)>* on_chunk = nullptr;  // null: read the body whole
  CURL* curl = nullptr;
  bool head_done = false;
  long status = 0;
  std::string body;
  std::exception_ptr thrown;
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
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  try {
    if (t.on_chunk && t.status >= 200 && t.status <= 299)
      (*t.on_chunk)(chunk);
    else
      t.body.append(chunk);
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return chunk.size();
}

HttpResult<EngineReply> perform(const EngineRequest& request, const std::function<void(std::string_view)>* on_chunk) {
  init_curl_once();
  if (!is_header_value(request.token)) return Failure<HttpError>{{HttpStage::send, "builder error"}};
  const CurlHandle curl(curl_easy_init());
  if (!curl) return Failure<HttpError>{{HttpStage::send, "builder error"}};
  CURL* h = curl.get();

  const std::string authorization = "Authorization: Bearer " + request.token;
  CurlList headers(curl_slist_append(nullptr, authorization.c_str()));
  if (request.json_body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip
  }
  if (!headers) return Failure<HttpError>{{HttpStage::send, "builder error"}};

  Transfer transfer;
  transfer.on_chunk = on_chunk;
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
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return Failure<HttpError>{{HttpStage::send, "builder error"}};

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  if (rc == CURLE_URL_MALFORMAT) return Failure<HttpError>{{HttpStage::send, "builder error"}};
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

HttpResult<EngineReply> stream_engine_request(const EngineRequest& request,
                                              const std::function<void(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace mirval
