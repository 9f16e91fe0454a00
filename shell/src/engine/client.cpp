#include "engine/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/tasks.hpp"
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

Failure<HttpError> builder_error() { return {{HttpStage::send, "builder error"}}; }

// A streamed body gives the driver back after this much, pausing until the driver's next turn: a
// request started meanwhile needs a few turns, and libcurl would otherwise read on in one turn for
// as long as the stream's socket has more (its reader's bounds hold a stream back only later).
constexpr std::size_t kStreamedBytesPerTurn = 16 * 1024;

// One request on the driver. Exceptions never cross into libcurl: they are parked here, the
// transfer is aborted, and they are rethrown from ended(), a panic of this request alone.
class ClientTransfer final : public DrivenTransfer {
 public:
  ClientTransfer(const EngineRequest& request, RequestHandlers handlers, bool head_only)
      : url_(request.url), body_(request.json_body), handlers_(std::move(handlers)), head_only_(head_only) {}

  // False when the request cannot be built.
  bool prepare(const EngineRequest& request);
  CURL* easy() const override { return curl_.get(); }
  void ended(CURLcode rc) override;

  void know_itself(RequestRef self) { self_ = std::move(self); }
  // On the driver's thread.
  void resume() {
    streamed_ = 0;
    if (!std::exchange(paused_, false) || done_) return;
    curl_easy_pause(curl_.get(), CURLPAUSE_CONT);
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  std::size_t take(std::string_view piece);
  HttpResult<EngineReply> outcome(CURLcode rc);
  bool streams_body() const { return handlers_.on_chunk && status_ >= 200 && status_ <= 299; }

  TaskHold running_;  // the program's exit waits for it
  RequestRef self_;
  std::string url_;
  std::optional<std::string> body_;  // libcurl reads it from here while the request is sent
  RequestHandlers handlers_;
  const bool head_only_;  // the transfer stops at the end of the final head
  CurlHandle curl_;
  CurlList headers_;
  bool head_done_ = false;
  bool paused_ = false;
  std::size_t streamed_ = 0;  // body taken since the stream last went on
  bool done_ = false;
  long status_ = 0;
  std::string reply_body_;  // read whole, when not streamed
  std::exception_ptr thrown_;
};

std::size_t ClientTransfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<ClientTransfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      t.status_ = code;
      t.head_done_ = true;
      if (t.head_only_) return 0;  // aborts the transfer: the status is all that was wanted
    }
  }
  return size * count;
}

std::size_t ClientTransfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<ClientTransfer*>(user);
  try {
    return t.take(std::string_view(data, size * count));
  } catch (...) {
    t.thrown_ = std::current_exception();
    return 0;
  }
}

std::size_t ClientTransfer::take(std::string_view piece) {
  if (!streams_body()) {
    reply_body_.append(piece);
    return piece.size();
  }
  const bool yields =
      streamed_ >= kStreamedBytesPerTurn && run_on_driver([request = self_] { resume_engine_request(request); });
  if (yields || !handlers_.on_chunk(piece, self_)) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  streamed_ += piece.size();
  return piece.size();
}

bool ClientTransfer::prepare(const EngineRequest& request) {
  if (!is_header_value(request.token)) return false;
  curl_.reset(curl_easy_init());
  if (!curl_) return false;
  CURL* h = curl_.get();
  const std::string authorization = "Authorization: Bearer " + request.token;
  headers_.reset(curl_slist_append(nullptr, authorization.c_str()));
  if (body_) {
    headers_.reset(curl_slist_append(headers_.release(), "Content-Type: application/json"));
    headers_.reset(curl_slist_append(headers_.release(), "Expect:"));  // no 100-continue round trip
  }
  if (!headers_) return false;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" turns every proxy off, the environment's included
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  if (body_) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.time_limit)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.time_limit->count(), 1)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  return curl_easy_setopt(h, CURLOPT_URL, url_.c_str()) == CURLE_OK;
}

HttpResult<EngineReply> ClientTransfer::outcome(CURLcode rc) {
  if (rc == CURLE_URL_MALFORMAT) return builder_error();
  if (head_only_ && head_done_) return EngineReply{status_, {}};
  if (rc != CURLE_OK && !head_done_)
    return Failure<HttpError>{{HttpStage::send, "error sending request for url (" + url_ + ")"}};
  if (rc != CURLE_OK && (streams_body() || !handlers_.on_chunk))
    return Failure<HttpError>{{HttpStage::body, "request or response body error"}};
  if (rc != CURLE_OK) reply_body_.clear();  // a failed reply whose body could not be read
  return EngineReply{status_, std::move(reply_body_)};
}

void ClientTransfer::ended(CURLcode rc) {
  done_ = true;
  if (thrown_) std::rethrow_exception(thrown_);
  auto reply = outcome(rc);
  const auto on_end = std::move(handlers_.on_end);
  handlers_ = {};  // what the reader holds goes before the request counts as ended
  on_end(std::move(reply));
}

void start(const EngineRequest& request, RequestHandlers handlers, bool head_only) {
  init_curl_once();
  auto transfer = std::make_shared<ClientTransfer>(request, std::move(handlers), head_only);
  if (!transfer->prepare(request)) return transfer->ended(CURLE_URL_MALFORMAT);
  transfer->know_itself(transfer);
  if (!drive_transfer(transfer)) transfer->ended(CURLE_FAILED_INIT);
}

// Starts the request and waits for its end.
HttpResult<EngineReply> wait_for(const EngineRequest& request, bool head_only) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<HttpResult<EngineReply>> result;
    bool gone = false;  // the handler went, called or not (it was not when the transfer panicked)
  };
  auto waiting = std::make_shared<Waiting>();
  struct Notice {
    explicit Notice(std::shared_ptr<Waiting> w) : waiting(std::move(w)) {}
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    std::shared_ptr<Waiting> waiting;
    ~Notice() {
      std::lock_guard lock(waiting->mutex);
      waiting->gone = true;
      waiting->ended.notify_all();
    }
  };
  auto notice = std::make_shared<Notice>(waiting);
  start(request,
        {nullptr,
         [notice](HttpResult<EngineReply> reply) {
           std::lock_guard lock(notice->waiting->mutex);
           notice->waiting->result.emplace(std::move(reply));
         }},
        head_only);
  notice.reset();
  std::unique_lock lock(waiting->mutex);
  waiting->ended.wait(lock, [&] { return waiting->gone; });
  if (!waiting->result) return Failure<HttpError>{{HttpStage::body, "request or response body error"}};
  return std::move(*waiting->result);
}

}  // namespace

void start_engine_request(const EngineRequest& request, RequestHandlers handlers) {
  start(request, std::move(handlers), false);
}

void resume_engine_request(const RequestRef& request) {
  if (const auto transfer = request.lock()) std::static_pointer_cast<ClientTransfer>(transfer)->resume();
}

HttpResult<EngineReply> send_engine_request(const EngineRequest& request) { return wait_for(request, false); }

HttpResult<long> send_engine_request_head(const EngineRequest& request) {
  auto reply = wait_for(request, true);
  if (!reply.ok()) return reply.failure();
  return reply.value().status;
}

}  // namespace mirval
