// Downloads in flight, shared by their requesters: one download per release
// file in this process, on a thread of its own, whatever its requesters do.
// Every requester is sent the file as it lands; a download whose requesters
// have all left goes on, so that a retry finds the file, up to a bound of
// such orphans.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "download.h"
#include "growing_file.h"

namespace tw {

namespace inflight {
struct Shared;
}

// One requester's hold on a shared download; the download is an orphan once
// no hold is left.
class DownloadHold final : public GrowingFile {
 public:
  explicit DownloadHold(std::shared_ptr<inflight::Shared> s);
  ~DownloadHold() override;
  DownloadHold(const DownloadHold&) = delete;
  DownloadHold& operator=(const DownloadHold&) = delete;

  int fd() const override;
  Extent extent() const override;
  void waitPast(uint64_t sent, std::chrono::steady_clock::time_point until) override;
  uint64_t notifyPast(uint64_t sent, std::function<void()> wake) override;
  void cancel(uint64_t id) override;

  // What upstream announced: its Content-Length, else the JSON size; -1: unknown.
  int64_t length() const;
  // Waits for the download's end, its side files written: its failure, or
  // nothing once stored.
  Failed awaitEnd();

 private:
  std::shared_ptr<inflight::Shared> s_;
};

// Downloads that no requester holds, at most; beyond, the oldest is aborted.
inline constexpr size_t kMaxOrphanDownloads = 16;

// What joining a download gave.
struct Joined {
  Failed failed;                       // upstream's answer was no file: the requester answers it
  std::shared_ptr<DownloadHold> file;  // null with failed, and when the file is on disk already
};

// Joins the download of link into dir, starting it when none runs, and waits
// for upstream's status and headers.
Joined joinDownload(const Link& link, const std::string& dir, std::string_view addr);

// Shutdown: orphans are aborted now and any that a requester leaves later;
// held downloads go on as long as upstream keeps sending.
void abortOrphanDownloads();

// Waits until every download has ended, at most until deadline; false when
// some still run.
bool awaitDownloadsEnded(std::chrono::steady_clock::time_point deadline);

// Downloads running now (tests, metrics).
size_t downloadsInFlight();

}  // namespace tw
