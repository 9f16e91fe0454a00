#pragma once

#include <memory>
#include <mutex>

#include "update/installer_cache.hpp"

namespace mirval {

class PartialDownload;

// The downloads under way in this process, so that an orderly exit removes what they wrote
// (up to the largest installer) instead of leaving it to the next start's prune.
class UnfinishedDownloads {
 public:
  // Removes the file of every download still under way; allocates nothing.
  void remove_files() noexcept;

 private:
  friend class PartialDownload;
  std::mutex mutex_;
  PartialDownload* first_ = nullptr;  // linked through the downloads themselves: no allocation
};

// One download's file, "installer.part": removed when its scope ends unless kept (whatever ends
// the download, memory running out included), and by UnfinishedDownloads::remove_files while it
// is under way.
class PartialDownload {
 public:
  PartialDownload(const DownloadFile& download, std::shared_ptr<UnfinishedDownloads> unfinished);
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  // The download was stored: its file is the cache's now.
  void keep() noexcept;

 private:
  friend class UnfinishedDownloads;
  void leave() noexcept;

  const DownloadFile& download_;
  std::shared_ptr<UnfinishedDownloads> unfinished_;
  PartialDownload* next_ = nullptr;
  bool kept_ = false;
};

}  // namespace mirval
