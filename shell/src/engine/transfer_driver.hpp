#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string_view>

namespace mirval {

// One transfer of an engine request, run by the driver: one thread of its own that drives every
// such transfer over one multi handle they all share. A request in flight so holds its socket and
// nothing more (a multi handle per request would add its wake-up pair of descriptors), however
// many of them an engine leaves unanswered.
//
// The transfer's libcurl callbacks run on the driver's thread and must not wait there. What a
// streamed body brings is handed through offer() to the thread that waits for the transfer, which
// gives it to its reader: a slow reader (the page behind its bridge) holds back only its own stream.
class DrivenTransfer {
 public:
  DrivenTransfer();

  // From the write callback: keeps the bytes for the waiting thread. False when enough wait
  // already: the callback then returns CURL_WRITEFUNC_PAUSE, and libcurl gives the same bytes
  // again once the waiting thread has taken the rest.
  bool offer(std::string_view bytes);

  // Runs the prepared handle's transfer on the driver and waits for its end; every piece offered
  // meanwhile goes to on_chunk (given whenever anything is offered), on this thread. A throw of
  // on_chunk ends the transfer and is rethrown once the handle is off the driver.
  // CURLE_FAILED_INIT when the driver cannot be had.
  CURLcode perform(CURL* easy, const std::function<void(std::string_view)>* on_chunk);

  struct Exchange;  // what the two threads share

 private:
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace mirval
