#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace mirval {

// One transfer of an engine request, run by the driver: one thread of its own that drives every
// such transfer over one multi handle they all share. A request in flight so holds its socket and
// nothing more (no thread waits for it, and a multi handle per request would add its wake-up pair
// of descriptors), however many of them an engine leaves unanswered.
//
// Everything of a transfer runs on the driver's thread (libcurl's callbacks, ended(), and the
// work posted with run_on_driver) and must never wait there. A throw out of ended() or posted
// work is a panic of that transfer alone: reported, and the driver goes on.
class DrivenTransfer {
 public:
  virtual ~DrivenTransfer() = default;
  // The prepared handle, kept alive by the transfer until ended().
  virtual CURL* easy() const = 0;
  // Once, when the transfer has ended and its handle is off the driver.
  virtual void ended(CURLcode result) = 0;
};

// Hands the transfer to the driver, which holds it until it ends. False when the driver cannot be
// had; nothing of the transfer is called then.
bool drive_transfer(std::shared_ptr<DrivenTransfer> transfer);

// From any thread: runs work on the driver's thread, soon (a transfer's write callback that paused
// it, for instance, lets it go on from there). False when the driver cannot be had.
bool run_on_driver(std::function<void()> work);

}  // namespace mirval
