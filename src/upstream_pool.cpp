#include "upstream_pool.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::upstream_pool {
namespace {

// TLS sessions and DNS answers are shared by all handles; connections are not
// (in this libcurl, shared connections lose their reuse across threads).
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data d) { return static_cast<size_t>(d) % CURL_LOCK_DATA_LAST; }

  CURLSH* sh_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// Process-wide state. Never destroyed: request threads may still hold handles
// while the process exits.
struct Transport {
  std::mutex mu;
  Config cfg;
  unsigned generation = 0;
  std::vector<std::unique_ptr<Handle>> idle;  // most recently used last
  Share share;
};

Transport& transport() {
  static Transport* t = new Transport;
  return *t;
}

std::unique_ptr<Handle> newHandle(const Config& cfg, unsigned generation, CURLSH* share) {
  auto h = std::make_unique<Handle>();
  h->generation = generation;
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 16L);
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Release links come from outside: nothing but the web protocols.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.tuning.connectTimeout.count()));
  // Stalled, not slow: a transfer that keeps moving has no limit (a wheel of
  // gigabytes must complete); a paused one is not measured.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(cfg.tuning.stallLimit.count()));
  // The default 118 s idle limit would drop pooled connections.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
  if (!cfg.pinnedKey.empty()) curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, cfg.pinnedKey.c_str());
  if (!cfg.caInfo.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.caInfo.c_str());
  if (!cfg.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, cfg.caPath.c_str());
  return h;
}

}  // namespace

std::unique_ptr<Handle> checkout() {
  auto& t = transport();
  std::lock_guard lock(t.mu);
  if (!t.idle.empty()) {
    auto h = std::move(t.idle.back());
    t.idle.pop_back();
    return h;
  }
  return newHandle(t.cfg, t.generation, t.share.get());
}

void giveBack(std::unique_ptr<Handle> h) {
  auto& t = transport();
  std::unique_lock lock(t.mu);
  if (h->generation != t.generation) {
    lock.unlock();
    return;  // configured before the last upstreamInit
  }
  h->idleSince = std::chrono::steady_clock::now();
  t.idle.push_back(std::move(h));
}

namespace {

// A burst of concurrent fetches leaves as many handles, each with its
// connections; beyond a few, those idle long enough are closed, oldest first.
void closeLongIdle() {
  auto& t = transport();
  std::vector<std::unique_ptr<Handle>> closing;
  {
    std::lock_guard lock(t.mu);
    auto cutoff = std::chrono::steady_clock::now() - t.cfg.tuning.idleClose;
    size_t excess = t.idle.size() > t.cfg.tuning.keepIdle ? t.idle.size() - t.cfg.tuning.keepIdle : 0;
    size_t n = 0;
    while (n < excess && t.idle[n]->idleSince <= cutoff) ++n;
    for (size_t i = 0; i < n; ++i) closing.push_back(std::move(t.idle[i]));
    t.idle.erase(t.idle.begin(), t.idle.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace

void startIdleReaper() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      closeLongIdle();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void reconfigure(Config cfg) {
  auto& t = transport();
  std::vector<std::unique_ptr<Handle>> dropped;
  {
    std::lock_guard lock(t.mu);
    t.cfg = std::move(cfg);
    ++t.generation;
    dropped.swap(t.idle);
  }
}

const Config& config() { return transport().cfg; }

size_t idleCount() {
  auto& t = transport();
  std::lock_guard lock(t.mu);
  return t.idle.size();
}

}  // namespace tw::upstream_pool
