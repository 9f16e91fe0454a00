/*
 * Performs one HTTPS GET with libcurl and turns its outcome into a reply or an UpdaterFailure.
 * https_get sets up the handle and lets curl run; on_header and on_body are called from within
 * curl_easy_perform and share a Transfer with it. on_header must see the end of the final head
 * before on_body accepts anything, so bodies of redirects are dropped. A callback stops the
 * transfer by returning 0, which curl reports as a mere write error; the real reason is therefore
 * left in the Transfer and read before curl's own code.
 */
#include "update/https_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "engine/curl_handle.hpp"

namespace mirval {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// Lives on https_get's stack for the length of the transfer; `request` and `curl` are borrowed.
struct Transfer {
  const HttpsGet* request = nullptr;
  CURL* curl = nullptr;
  long status = 0;
  bool head_done = false;
  bool too_long = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::exception_ptr thrown;
};

// Header names match in any case: "Content-Length: 1024\r\n" gives 1024. The whole value must be
// digits that fit 64 bits, so an empty value, "-1" and "12, 12" all give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t.content_length.reset();  // a new head (after a redirect or a 1xx)
  if (auto length = parse_content_length(line)) t.content_length = length;
  // An empty line closes a head, and only then is the answer judged: 100 and 302 leave head_done
  // unset, 200 sets it, and 404 sets it and stops the transfer.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    t.status = code;
    // A redirect's head is followed by the next answer's; an interim 1xx by the real one.
    const bool final_head = code >= 200 && !(code >= 300 && code <= 399);
    if (final_head) {
      t.head_done = true;
      if (!is_success(code)) return 0;  // the status is all we need: never read such a body
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  if (!t.head_done || !is_success(t.status)) return size * count;  // a redirect's body
  try {
    // With a callback the pieces go straight to it: body stays empty and body_limit is not
    // applied.
    if (t.request->on_chunk) return t.request->on_chunk(chunk, t.content_length) ? chunk.size() : 0;
    // The limit itself is still allowed: with 1000, 900 bytes held and 100 more pass, while 101
    // more stop the transfer before they are stored.
    if (t.request->body_limit != 0 && t.body.size() + chunk.size() > t.request->body_limit) {
      t.too_long = true;
      return 0;
    }
    t.body.append(chunk);
  } catch (...) {
    // An exception must not unwind through curl's C code, so it is kept here and thrown again once
    // curl has returned.
    t.thrown = std::current_exception();
    return 0;
  }
  return chunk.size();
}

Failure<UpdaterFailure> failure(UpdaterFailureKind kind, std::string message) { return {{kind, std::move(message)}}; }

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The bare scheme with nothing after it is refused; the rest of the address is left for curl to
  // judge.
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

Result<HttpsReply, UpdaterFailure> https_get(const HttpsClientOptions& options, const HttpsGet& request) {
  init_curl_once();
  if (!is_https_url(request.url))
    return failure(UpdaterFailureKind::insecure_endpoint, "not an https address: " + request.url);
  const CurlHandle curl(curl_easy_init());
  if (!curl) return failure(UpdaterFailureKind::request_building, "cannot create an HTTP client");
  CURL* h = curl.get();

  const std::string accept = "Accept: " + request.accept;
  // curl keeps only a pointer to this list, so it has to outlive curl_easy_perform.
  CurlList headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return failure(UpdaterFailureKind::request_building, "cannot build the request headers");

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = h;
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // curl takes 0 as no time limit at all, so a limit of zero or less becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(options.time_limit.count(), 1)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return failure(UpdaterFailureKind::request_building, "invalid address: " + request.url);

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  // Comes before the look at rc, because on_header's deliberate stop at a 404 would otherwise be
  // reported as a failed connection.
  if (transfer.head_done && !is_success(transfer.status))
    return failure(UpdaterFailureKind::http_status,
                   "Download request failed with status: " + std::to_string(transfer.status));
  if (transfer.too_long) return failure(UpdaterFailureKind::invalid_manifest, "the answer is too long");
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return failure(UpdaterFailureKind::http_timeout, curl_easy_strerror(rc));
    case CURLE_URL_MALFORMAT:
      return failure(UpdaterFailureKind::request_building, curl_easy_strerror(rc));
    case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect to anything but https
    // A transfer that on_chunk ended by answering false lands here as well, as http_failure.
    default:
      return failure(UpdaterFailureKind::http_failure, curl_easy_strerror(rc));
  }
  if (!transfer.head_done)  // a redirect that leads nowhere
    return failure(UpdaterFailureKind::http_status,
                   "Download request failed with status: " + std::to_string(transfer.status));
  return HttpsReply{transfer.status, std::move(transfer.body)};
}

}  // namespace mirval
