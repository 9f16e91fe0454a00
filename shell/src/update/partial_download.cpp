/*
 * Tracks downloads still in progress in a linked list under one mutex, so that remove_files can
 * delete their part files together; a download not kept also deletes its own when destroyed.
 */
#include "update/partial_download.hpp"

namespace mirval {

void UnfinishedDownloads::remove_files() noexcept {
  std::lock_guard lock(mutex_);
  for (PartialDownload* d = first_; d; d = d->next_) remove_download_file(d->download_);
}

PartialDownload::PartialDownload(const DownloadFile& download, std::shared_ptr<UnfinishedDownloads> unfinished)
    : download_(download), unfinished_(std::move(unfinished)) {
  if (!unfinished_) return;
  std::lock_guard lock(unfinished_->mutex_);
  next_ = std::exchange(unfinished_->first_, this);
}

PartialDownload::~PartialDownload() {
  leave();
  if (!kept_) remove_download_file(download_);
}

void PartialDownload::keep() noexcept {
  leave();
  kept_ = true;
}

void PartialDownload::leave() noexcept {
  if (!unfinished_) return;
  std::lock_guard lock(unfinished_->mutex_);
  // The loop holds the address of the link to rewrite, so the head needs no case of its own.
  for (PartialDownload** at = &unfinished_->first_; *at; at = &(*at)->next_)
    if (*at == this) {
      *at = next_;
      break;
    }
  unfinished_.reset();
}

}  // namespace mirval
