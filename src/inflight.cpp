#include "inflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log.h"
#include "settings.h"
#include "upstream.h"

namespace tw {
namespace inflight {

using State = GrowingFile::State;

// One download and what its senders see of it. Lock order: the registry's
// mutex before any download's.
struct Shared {
  Shared(Link l, std::string d, std::string a) : link(std::move(l)), dir(std::move(d)), addr(std::move(a)) {}

  const Link link;
  const std::string dir;
  const std::string addr;  // the first requester's, for the log lines

  mutable std::mutex mu;
  std::condition_variable cv;
  bool headersIn = false;
  Failed headFailure;
  int64_t length = -1;
  UniqueFd readFd;
  uint64_t landed = 0;
  State state = State::Growing;
  bool ended = false;  // the thread is done, side files and all
  Failed endFailure;
  std::map<uint64_t, std::function<void()>> waiters;
  uint64_t nextWaiter = 1;
  size_t holds = 0;  // guarded by the registry's mutex
  std::atomic<bool> abort{false};

  uint64_t sendable() const { return sendableOf(landed, state); }

  // Under mu: every waiter once, then the blocked senders.
  void wakeAll() {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& [id, wake] : woken) wake();
    cv.notify_all();
  }
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Shared>> running;  // by release path
  std::deque<std::shared_ptr<Shared>> orphans;                       // oldest first
  size_t threads = 0;
  bool stopping = false;
  std::condition_variable ended;
};

Registry& registry() {
  static Registry* r = new Registry;  // download threads may outlive main's statics
  return *r;
}

// Under the registry's mutex.
void abortOrphan(Registry& r, const std::shared_ptr<Shared>& s) {
  TW_LOG(s->addr, "pypi", s->link.file, "download abandoned");
  s->abort = true;
  r.orphans.erase(std::remove(r.orphans.begin(), r.orphans.end(), s), r.orphans.end());
}

// Under the registry's mutex: the last requester left.
void becameOrphan(Registry& r, const std::shared_ptr<Shared>& s) {
  if (r.stopping) return abortOrphan(r, s);
  r.orphans.push_back(s);
  while (r.orphans.size() > kMaxOrphanDownloads) abortOrphan(r, r.orphans.front());
}

// What the senders learn while the body is stored.
class SharedLanding final : public Landing {
 public:
  explicit SharedLanding(Shared& s) : s_(s) {}
  void opened(UniqueFd readFd) override {
    std::lock_guard lock(s_.mu);
    s_.readFd = std::move(readFd);
  }
  void landed(uint64_t n) override {
    std::lock_guard lock(s_.mu);
    uint64_t before = s_.sendable();
    s_.landed = n;
    if (s_.sendable() > before) s_.wakeAll();
  }
  void placed() override {
    std::lock_guard lock(s_.mu);
    s_.state = State::Complete;
    s_.wakeAll();
  }

 private:
  Shared& s_;
};

void publishHeaders(Shared& s, const ReleaseAnswer& a) {
  std::lock_guard lock(s.mu);
  s.headersIn = true;
  s.headFailure = a.failed;
  s.length = a.length;
  if (a.failed) s.state = State::Failed;
  s.wakeAll();
}

// The download's thread: upstream's answer, the body stored, the end told.
void run(const std::shared_ptr<Shared>& s) {
  ReleaseAnswer answer = requestRelease(s->link, s->addr, &s->abort);
  publishHeaders(*s, answer);
  Failed failed = answer.failed;
  if (!failed) {
    SharedLanding landing(*s);
    failed = storeRelease(s->link, s->dir, s->addr, *answer.body, landing);
    answer.body.reset();
    // Its requesters have answered already: the log has the failure from here.
    if (failed && !failed->logLine.empty()) logWrite(failed->where, failed->logLine);
  }
  Registry& r = registry();
  std::lock_guard rlock(r.mu);
  if (auto it = r.running.find(s->link.path); it != r.running.end() && it->second == s) r.running.erase(it);
  r.orphans.erase(std::remove(r.orphans.begin(), r.orphans.end(), s), r.orphans.end());
  {
    std::lock_guard lock(s->mu);
    // A failure after the rename (a side file) ends the stream short too,
    // though the file is in place and served from disk from now on.
    if (s->state != State::Complete) {
      s->state = State::Failed;
    }
    s->endFailure = failed;
    s->ended = true;
    s->wakeAll();
  }
  --r.threads;
  r.ended.notify_all();
}

bool onDisk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Under the registry's mutex: the running download of the link, else a new one.
Result<std::shared_ptr<Shared>> findOrStart(Registry& r, const Link& link, const std::string& dir,
                                            std::string_view addr, bool& stored) {
  if (auto it = r.running.find(link.path); it != r.running.end()) {
    auto s = it->second;
    if (s->holds++ == 0) r.orphans.erase(std::remove(r.orphans.begin(), r.orphans.end(), s), r.orphans.end());
    return s;
  }
  // Stored since the requester looked: the file is served from disk.
  stored = onDisk(link.path);
  if (stored) return std::shared_ptr<Shared>();
  auto s = std::make_shared<Shared>(link, dir, std::string(addr));
  s->holds = 1;
  try {
    std::thread([s] { run(s); }).detach();
  } catch (const std::system_error& e) {
    return makeError(std::string("start download: ") + e.what());
  }
  ++r.threads;
  r.running.emplace(link.path, s);
  return s;
}

}  // namespace inflight

using inflight::Shared;

DownloadHold::DownloadHold(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

DownloadHold::~DownloadHold() {
  auto& r = inflight::registry();
  std::lock_guard rlock(r.mu);
  if (--s_->holds > 0) return;
  std::lock_guard lock(s_->mu);
  if (s_->state == State::Growing) inflight::becameOrphan(r, s_);
}

int DownloadHold::fd() const {
  std::lock_guard lock(s_->mu);
  return s_->readFd.get();
}

GrowingFile::Extent DownloadHold::extent() const {
  std::lock_guard lock(s_->mu);
  return {s_->sendable(), s_->state};
}

void DownloadHold::waitPast(uint64_t sent, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->sendable() > sent || s_->state != State::Growing; });
}

uint64_t DownloadHold::notifyPast(uint64_t sent, std::function<void()> wake) {
  std::lock_guard lock(s_->mu);
  if (s_->sendable() > sent || s_->state != State::Growing) return 0;
  uint64_t id = s_->nextWaiter++;
  s_->waiters.emplace(id, std::move(wake));
  return id;
}

void DownloadHold::cancel(uint64_t id) {
  std::lock_guard lock(s_->mu);
  s_->waiters.erase(id);
}

int64_t DownloadHold::length() const {
  std::lock_guard lock(s_->mu);
  return s_->length;
}

Failed DownloadHold::awaitEnd() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->ended || s_->headFailure; });
  return s_->headFailure ? s_->headFailure : s_->endFailure;
}

Joined joinDownload(const Link& link, const std::string& dir, std::string_view addr) {
  auto& r = inflight::registry();
  std::shared_ptr<Shared> s;
  {
    std::lock_guard rlock(r.mu);
    bool stored = false;
    auto found = inflight::findOrStart(r, link, dir, addr, stored);
    if (!found)
      return {TW_REFRESH_FAILURE(500, found.error().msg, "error", addr, "pypi", link.file, found.error()),
              {}};
    if (stored) return {};
    s = std::move(*found);
  }
  auto hold = std::make_shared<DownloadHold>(s);
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->headersIn; });
  if (s->headFailure) return {s->headFailure, {}};
  return {std::nullopt, std::move(hold)};
}

void abortOrphanDownloads() {
  auto& r = inflight::registry();
  std::lock_guard rlock(r.mu);
  r.stopping = true;
  while (!r.orphans.empty()) inflight::abortOrphan(r, r.orphans.front());
}

bool awaitDownloadsEnded(std::chrono::steady_clock::time_point deadline) {
  auto& r = inflight::registry();
  std::unique_lock rlock(r.mu);
  return r.ended.wait_until(rlock, deadline, [&] { return r.threads == 0; });
}

size_t downloadsInFlight() {
  auto& r = inflight::registry();
  std::lock_guard rlock(r.mu);
  return r.threads;
}

}  // namespace tw
