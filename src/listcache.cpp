#include "listcache.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#ifdef __linux__
#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

#include "layout.h"
#include "log.h"
#include "paths.h"
#include "settings.h"
#include "treewalk.h"
#include "unique_fd.h"

namespace tw {

namespace {

// The mirror's state file: no listing reads its content, so rewriting it in
// place must not cost the package its cached listing.
constexpr std::string_view kUpstreamStateFile = ".upstream";

std::atomic<ListCache*> active{nullptr};
thread_local bool lastHit = false;

// Bytes a listing holds on the heap, near enough for a bound.
uint64_t heapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

uint64_t bytesOf(const PkgListing& l) {
  constexpr uint64_t kMapNode = 48;  // red-black links and colour, beside the pair
  constexpr uint64_t kControl = 16;  // make_shared's counts
  uint64_t n = sizeof(PkgListing) + l.releases.capacity() * sizeof(PkgReleaseInfoRef);
  for (const auto& r : l.releases) {
    n += sizeof(PkgReleaseInfo) + kControl + heapOf(r->Filename) + heapOf(r->Version) +
         heapOf(r->UploadTimeISO8601) + heapOf(r->ReqPy);
    for (const auto& [algo, hex] : r->Digests)
      n += kMapNode + sizeof(std::pair<const std::string, std::string>) + heapOf(algo) + heapOf(hex);
  }
  return n;
}

uint64_t bytesOf(const std::vector<PkgName>& pkgs) {
  uint64_t n = pkgs.capacity() * sizeof(PkgName);
  for (const auto& p : pkgs) n += heapOf(p.n) + heapOf(p.fs);
  return n;
}

// Callers narrow digests in place, so each gets records of its own.
PkgListing copyOf(const PkgListing& l) {
  PkgListing out;
  out.serial = l.serial;
  out.releases.reserve(l.releases.size());
  for (const auto& r : l.releases) out.releases.push_back(std::make_shared<PkgReleaseInfo>(*r));
  return out;
}

std::string entryKey(const std::string& dir, ListingForm form) {
  std::string k = dir;
  k += '\0';
  k += static_cast<char>(form);
  return k;
}

Result<PkgListing> finish(Result<PkgListing> l, ListingForm form) {
  if (l && form == ListingForm::Narrowed)
    for (auto& rel : l->releases) narrowDigests(*rel);
  return l;
}

Status sortedPkgs(std::vector<PkgName>& out) {
  Status st = listPkgs(out, settings().root, settings().hashedNames);
  if (st) std::sort(out.begin(), out.end(), PkgNameByName{});
  return st;
}

}  // namespace

bool isSharedFileSystem(int64_t fsMagic) {
  constexpr int64_t kShared[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x00C36400,  // Ceph
      0x65735546,  // FUSE (GlusterFS, sshfs, ...)
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x01021997,  // 9P
      0x7461636F,  // OCFS2
      0x01161970,  // GFS2
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
      0x13661366,  // OrangeFS
  };
  for (int64_t m : kShared)
    if (m == fsMagic) return true;
  return false;
}

#ifdef __linux__

struct ListCache::State {
  static constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr size_t kEventBuf = 64 * 1024;

  struct Watch {
    std::string path;
    uint64_t gen;  // changes whenever something in the directory changes
  };
  struct Flight {  // a listing being read
    std::condition_variable cv;
    bool done = false;
    bool stored = false;
  };
  struct Entry {
    PkgListing listing;
    uint64_t bytes;
    std::list<std::string>::iterator lru;
  };

  std::string root;
  bool hashed = false;
  uint64_t maxBytes = 0;
  std::atomic<bool> on{false};
  UniqueFd ino;
  UniqueFd stop;
  std::thread drainer;
  std::atomic<bool> warnedWatch{false};

  mutable std::mutex mu;  // everything below
  std::unique_ptr<char[]> events{new char[kEventBuf]};
  std::unordered_map<int, Watch> watches;
  std::map<std::string, int> byPath;  // ordered: a subtree is one range
  uint64_t clock = 0;
  uint64_t epoch = 0;    // bumped when the kernel dropped events
  uint64_t rootGen = 0;  // bumped by every change that can alter the package list
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> lru;  // most recent first
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  std::optional<std::vector<PkgName>> pkgs;
  uint64_t pkgsBytes = 0;
  uint64_t held = 0;
  uint64_t overflows = 0;

  // --- what the kernel reports ---

  void drainLocked() {
    for (;;) {
      ssize_t n = ::read(ino.get(), events.get(), kEventBuf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {  // cannot happen on a working inotify; assume the worst
        dropAllLocked();
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events.get() + off);
        handleLocked(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void handleLocked(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflows++;
      return dropAllLocked();
    }
    auto it = watches.find(ev.wd);
    if (it == watches.end()) return;
    const std::string dir = it->second.path;
    if (ev.mask & IN_IGNORED) {  // the directory is gone or the watch was removed
      unmapLocked(ev.wd);
      return rootChangedLocked();
    }
    std::string_view name = ev.len ? std::string_view(ev.name, ::strnlen(ev.name, ev.len)) : "";
    const bool contentOnly = (ev.mask & (IN_MODIFY | IN_ATTRIB)) == (ev.mask & ~IN_ISDIR);
    if (contentOnly && name == kUpstreamStateFile) return;
    it->second.gen = ++clock;
    dropDirLocked(dir);
    // The name may now lead to another directory, or to none.
    if (!name.empty() && (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
      forgetBelowLocked(joinPath(dir, name));
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) forgetBelowLocked(dir);
    if ((ev.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF)) || name == kNameFile) rootChangedLocked();
  }

  void dropAllLocked() {
    entries.clear();
    lru.clear();
    held = 0;
    pkgs.reset();
    pkgsBytes = 0;
    epoch++;
    rootGen++;
  }

  void rootChangedLocked() {
    rootGen++;
    if (pkgs) held -= pkgsBytes;
    pkgs.reset();
    pkgsBytes = 0;
  }

  void dropDirLocked(const std::string& dir) {
    for (ListingForm form : {ListingForm::Plain, ListingForm::Sized, ListingForm::Narrowed})
      eraseLocked(entryKey(dir, form));
  }

  void eraseLocked(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    held -= it->second.bytes;
    lru.erase(it->second.lru);
    entries.erase(it);
  }

  void unmapLocked(int wd) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    auto p = byPath.find(it->second.path);
    if (p != byPath.end() && p->second == wd) byPath.erase(p);
    dropDirLocked(it->second.path);
    watches.erase(it);
  }

  // Stops watching path and everything below it: their names no longer
  // say which directories they are.
  void forgetBelowLocked(const std::string& path) {
    for (auto it = byPath.lower_bound(path); it != byPath.end();) {
      const std::string& p = it->first;
      if (p != path && !(p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/')) {
        if (!p.starts_with(path)) break;
        ++it;  // a sibling such as path + "-dev"
        continue;
      }
      int wd = it->second;
      dropDirLocked(p);
      ::inotify_rm_watch(ino.get(), wd);
      watches.erase(wd);
      it = byPath.erase(it);
    }
  }

  // --- watches ---

  // Watches dir (through dfd when it is open, so the very directory read is
  // the one watched); returns the watch, or -1 when the directory cannot be
  // watched or answers to another name too.
  int watchLocked(int dfd, const std::string& dir) {
    int wd = -1;
    if (dfd >= 0)
      wd = ::inotify_add_watch(ino.get(), ("/proc/self/fd/" + std::to_string(dfd)).c_str(), kMask);
    if (wd < 0 && (dfd < 0 || errno == ENOENT)) wd = ::inotify_add_watch(ino.get(), dir.c_str(), kMask);
    if (wd < 0) {
      warnWatch(dir);
      return -1;
    }
    auto [it, fresh] = watches.try_emplace(wd);
    if (!fresh) return it->second.path == dir ? wd : -1;
    it->second = {dir, ++clock};
    if (auto p = byPath.find(dir); p != byPath.end()) {  // the name's old directory
      ::inotify_rm_watch(ino.get(), p->second);
      watches.erase(p->second);
      dropDirLocked(dir);
    }
    byPath[dir] = wd;
    return wd;
  }

  void warnWatch(const std::string& dir) {
    int err = errno;
    if (warnedWatch.exchange(true)) return;
    TW_LOG("list-cache:", sysError("inotify_add_watch", dir, err), "(read afresh where unwatched)");
  }

  // Watches root, the directories between it and dir, then dir itself.
  int watchChainLocked(int dfd, const std::string& dir) {
    if (watchLocked(-1, root) < 0) return -1;
    if (!dir.starts_with(root + "/")) return -1;
    for (size_t slash = dir.find('/', root.size() + 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1))
      if (watchLocked(-1, dir.substr(0, slash)) < 0) return -1;
    return watchLocked(dfd, dir);
  }

  bool unchangedLocked(int wd, const std::string& dir, uint64_t gen, uint64_t epochThen) const {
    if (epoch != epochThen) return false;
    auto p = byPath.find(dir);
    if (p == byPath.end() || p->second != wd) return false;
    auto w = watches.find(wd);
    return w != watches.end() && w->second.gen == gen;
  }

  // --- storage ---

  // Keeps listing (a copy of it, unless its records are only ever read);
  // false when it does not fit the bound.
  bool insertLocked(const std::string& key, const PkgListing& listing, bool copy) {
    uint64_t bytes = bytesOf(listing) + key.size() * 2;
    if (bytes > maxBytes) return false;
    eraseLocked(key);
    while (held + bytes > maxBytes && !lru.empty()) eraseLocked(lru.back());
    if (held + bytes > maxBytes) return false;  // the package list alone fills the bound
    lru.push_front(key);
    entries.emplace(key, Entry{copy ? copyOf(listing) : listing, bytes, lru.begin()});
    held += bytes;
    return true;
  }

  void storePkgsLocked(const std::vector<PkgName>& found) {
    uint64_t bytes = bytesOf(found);
    while (held + bytes > maxBytes && !lru.empty()) eraseLocked(lru.back());
    if (held + bytes > maxBytes) return;
    pkgs = found;
    pkgsBytes = bytes;
    held += bytes;
  }

  // --- the draining thread ---

  // Keeps the kernel's queue short even when no request comes: a cold
  // refresh queues more events than the queue holds.
  void drainForever() {
    blockTerminationSignals();  // only the signal watcher takes them
    pollfd fds[2] = {{ino.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      std::lock_guard lock(mu);
      drainLocked();
    }
  }
};

ListCache::ListCache() : st_(new State) {}

ListCache::~ListCache() {
  if (st_->drainer.joinable()) {
    uint64_t one = 1;
    (void)!::write(st_->stop.get(), &one, sizeof one);
    st_->drainer.join();
  }
  delete st_;
}

Status ListCache::start(const std::string& root, bool hashedNames, uint64_t maxBytes, int64_t fsMagic) {
  if (isSharedFileSystem(fsMagic)) {
    TW_LOG("list-cache:", "off,", root, "is on a shared file system");
    return {};
  }
  State& s = *st_;
  s.ino.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s.ino) return sysError("inotify_init1", root);
  s.stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!s.stop) return sysError("eventfd", root);
  s.root = pathClean(root);
  s.hashed = hashedNames;
  s.maxBytes = maxBytes;
  {
    std::lock_guard lock(s.mu);
    if (s.watchLocked(-1, s.root) < 0) return sysError("inotify_add_watch", s.root);
  }
  s.drainer = std::thread([&s] { s.drainForever(); });
  s.on = true;
  return {};
}

bool ListCache::enabled() const { return st_->on; }

Result<PkgListing> ListCache::listing(PkgName& pkg, bool withSize) {
  return lookup(pkg, withSize ? ListingForm::Sized : ListingForm::Plain);
}

Result<PkgListing> ListCache::narrowedListing(PkgName& pkg) { return lookup(pkg, ListingForm::Narrowed); }

Result<PkgListing> ListCache::lookup(PkgName& pkg, ListingForm form) {
  lastHit = false;
  State& s = *st_;
  const bool withSize = form == ListingForm::Sized;
  if (!s.on) return finish(listDirAfresh(pkg, withSize), form);
  const std::string dir = pathClean(rootPkgDir(pkg));
  const std::string key = entryKey(dir, form);
  std::shared_ptr<State::Flight> flight;
  {
    std::unique_lock lock(s.mu);
    for (;;) {
      s.drainLocked();
      if (auto it = s.entries.find(key); it != s.entries.end()) {
        s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
        lastHit = true;
        // Narrowed records are only read, so requests share them.
        return form == ListingForm::Narrowed ? it->second.listing : copyOf(it->second.listing);
      }
      // One read per listing at a time: the others wait for its result
      // instead of each holding a listing's worth of memory.
      auto f = s.flights.find(key);
      if (f == s.flights.end()) break;
      auto other = f->second;
      other->cv.wait(lock, [&] { return other->done; });
      if (!other->stored) break;  // changed while read: read it ourselves
    }
    flight = std::make_shared<State::Flight>();
    s.flights.try_emplace(key, flight);
  }
  bool stored = false;
  auto landed = [&] {
    std::lock_guard lock(s.mu);
    if (auto f = s.flights.find(key); f != s.flights.end() && f->second == flight) s.flights.erase(f);
    flight->done = true;
    flight->stored = stored;
    flight->cv.notify_all();
  };
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) {
    landed();
    return sysError("open", dir);
  }
  int wd;
  uint64_t gen = 0, epoch = 0;
  {
    std::lock_guard lock(s.mu);
    s.drainLocked();
    wd = s.watchChainLocked(dfd.get(), dir);
    if (wd >= 0) gen = s.watches[wd].gen;
    epoch = s.epoch;
  }
  auto out = finish(readListing(dfd.get(), dir, withSize), form);
  if (out && wd >= 0) {
    std::lock_guard lock(s.mu);
    s.drainLocked();
    if (s.unchangedLocked(wd, dir, gen, epoch))
      stored = s.insertLocked(key, *out, form != ListingForm::Narrowed);
  }
  landed();
  return out;
}

Status ListCache::packages(std::vector<PkgName>& out) {
  lastHit = false;
  State& s = *st_;
  if (!s.on) return sortedPkgs(out);
  uint64_t gen = 0, epoch = 0;
  {
    std::lock_guard lock(s.mu);
    s.drainLocked();
    if (s.pkgs) {
      out.insert(out.end(), s.pkgs->begin(), s.pkgs->end());
      lastHit = true;
      return {};
    }
    gen = s.rootGen;
    epoch = s.epoch;
  }
  std::vector<PkgName> found;
  bool watchedAll = true;
  Status walked = listPkgs(found, s.root, s.hashed, [&](int dfd, const std::string& dir) {
    std::lock_guard lock(s.mu);
    if (s.watchLocked(dfd, pathClean(dir)) < 0) watchedAll = false;
  });
  if (!walked) return walked;
  std::sort(found.begin(), found.end(), PkgNameByName{});
  if (watchedAll) {
    std::lock_guard lock(s.mu);
    s.drainLocked();
    if (s.rootGen == gen && s.epoch == epoch) s.storePkgsLocked(found);
  }
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

uint64_t ListCache::bytesHeld() const {
  std::lock_guard lock(st_->mu);
  return st_->held;
}

uint64_t ListCache::overflows() const {
  std::lock_guard lock(st_->mu);
  return st_->overflows;
}

std::unique_lock<std::mutex> ListCache::holdDraining() { return std::unique_lock(st_->mu); }

#else  // no inotify: every listing is read afresh

struct ListCache::State {
  std::mutex mu;
};
ListCache::ListCache() : st_(new State) {}
ListCache::~ListCache() { delete st_; }
Status ListCache::start(const std::string&, bool, uint64_t, int64_t) { return {}; }
bool ListCache::enabled() const { return false; }
Result<PkgListing> ListCache::listing(PkgName& pkg, bool withSize) { return listDirAfresh(pkg, withSize); }
Result<PkgListing> ListCache::narrowedListing(PkgName& pkg) {
  auto l = listDirAfresh(pkg, false);
  if (l)
    for (auto& rel : l->releases) narrowDigests(*rel);
  return l;
}
Status ListCache::packages(std::vector<PkgName>& out) { return sortedPkgs(out); }
uint64_t ListCache::bytesHeld() const { return 0; }
uint64_t ListCache::overflows() const { return 0; }
std::unique_lock<std::mutex> ListCache::holdDraining() { return std::unique_lock(st_->mu); }

#endif

bool ListCache::lastWasHit() const { return lastHit; }

ListCache* activeListCache() { return active.load(std::memory_order_acquire); }
void setActiveListCache(ListCache* cache) { active.store(cache, std::memory_order_release); }

Status listRepoPkgs(std::vector<PkgName>& out) {
  if (ListCache* cache = activeListCache()) return cache->packages(out);
  return sortedPkgs(out);
}

}  // namespace tw
