#include "batchread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#ifdef __linux__
#include <linux/io_uring.h>
#include <linux/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

namespace tw {

namespace {

// Reads a job with plain calls: open, fstat when asked, read to the end.
// A short read of a regular file is its end, which saves the read that
// would only return 0.
void runPlain(int dfd, FileJob& j) {
  if (j.kind == FileJob::Stat) {
    struct stat st;
    if (::fstatat(dfd, j.name, &st, 0) != 0) {
      j.err = errno;
      j.errOp = "stat";
      return;
    }
    j.mtimeSec = st.st_mtim.tv_sec;
    j.size = st.st_size;
    return;
  }
  int fd = ::openat(dfd, j.name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    j.err = errno;
    j.errOp = "open";
    return;
  }
  if (j.kind == FileJob::ReadAndStat) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      j.err = errno;
      j.errOp = "stat";
      ::close(fd);
      return;
    }
    j.mtimeSec = st.st_mtim.tv_sec;
    j.size = st.st_size;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      j.err = errno;
      j.errOp = "read";
      break;
    }
    j.data.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
}

#ifdef __linux__

constexpr unsigned kSlots = 64;       // files in flight per batch
constexpr unsigned kSQEntries = 512;  // >= 4 entries per file
constexpr size_t kBufSize = 1024;     // a longer file is read again with plain calls
constexpr size_t kNameMax = 256;      // NAME_MAX + 1

enum Op : uint64_t { kOpen, kRead, kClose, kStatx };

std::atomic<bool> ringUnavailable{false};

class Ring {
 public:
  Ring() { setup(); }
  ~Ring() {
    if (sqes_) ::munmap(sqes_, sqesLen_);
    if (cqMap_ && cqMap_ != sqMap_) ::munmap(cqMap_, cqLen_);
    if (sqMap_) ::munmap(sqMap_, sqLen_);
    if (fd_ >= 0) ::close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ok() const { return ok_; }

  void run(int dfd, std::span<FileJob> jobs) {
    for (size_t at = 0; at < jobs.size(); at += kSlots) {
      size_t n = std::min<size_t>(kSlots, jobs.size() - at);
      // A ring given up mid-batch still holds unsubmitted entries and may
      // have requests in flight: it must not take another batch.
      if (!ok_ || !batch(dfd, jobs.subspan(at, n))) {
        for (auto& j : jobs.subspan(at, n)) {
          j = resetResults(j);
          runPlain(dfd, j);
        }
      }
    }
  }

 private:
  static FileJob resetResults(const FileJob& j) {
    FileJob fresh;
    fresh.name = j.name;
    fresh.kind = j.kind;
    return fresh;
  }

  void setup() {
    if (ringUnavailable.load(std::memory_order_relaxed)) return;
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE;
    p.cq_entries = 2 * kSQEntries;
    fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, kSQEntries, &p));
    if (fd_ < 0 && errno == EINVAL) {  // an older kernel without those flags
      p = io_uring_params{};
      p.flags = IORING_SETUP_CQSIZE;
      p.cq_entries = 2 * kSQEntries;
      fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, kSQEntries, &p));
    }
    if (fd_ < 0) {
      if (errno == ENOSYS || errno == EPERM || errno == EINVAL) ringUnavailable = true;
      return;
    }
    if (!(p.features & IORING_FEAT_SINGLE_MMAP) || p.sq_entries < kSQEntries) return;
    sqLen_ = std::max<size_t>(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                              p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
    cqLen_ = sqLen_;
    void* sq =
        ::mmap(nullptr, sqLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return;
    sqMap_ = cqMap_ = static_cast<char*>(sq);
    sqesLen_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes =
        ::mmap(nullptr, sqesLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return;
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    sqTail_ = reinterpret_cast<unsigned*>(sqMap_ + p.sq_off.tail);
    sqMask_ = *reinterpret_cast<unsigned*>(sqMap_ + p.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(sqMap_ + p.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(cqMap_ + p.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(cqMap_ + p.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(cqMap_ + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cqMap_ + p.cq_off.cqes);
    // A private, sparse file table: descriptors that never enter the
    // process's table.
    io_uring_rsrc_register reg{};
    reg.nr = kSlots;
    reg.flags = IORING_RSRC_REGISTER_SPARSE;
    if (::syscall(SYS_io_uring_register, fd_, IORING_REGISTER_FILES2, &reg, sizeof reg) < 0) {
      if (errno == EINVAL) ringUnavailable = true;
      return;
    }
    bufs_.reset(new char[kSlots * kBufSize]);
    names_.reset(new char[kSlots * kNameMax]);
    stx_.reset(new struct statx[kSlots]);
    ok_ = true;
  }

  io_uring_sqe* next(uint64_t userData) {
    unsigned tail = *sqTail_;
    unsigned idx = tail & sqMask_;
    io_uring_sqe* s = &sqes_[idx];
    std::memset(s, 0, sizeof *s);
    s->user_data = userData;
    sqArray_[idx] = idx;
    __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
    return s;
  }

  static uint64_t tag(size_t job, Op op) { return (job << 2) | op; }

  // One batch of at most kSlots jobs, job k in file slot k. False when the
  // ring failed as a whole; the caller then redoes the batch with plain calls.
  bool batch(int dfd, std::span<FileJob> jobs) {
    for (const FileJob& j : jobs)
      if (std::strlen(j.name) >= kNameMax) return false;
    unsigned queued = 0;
    for (size_t k = 0; k < jobs.size(); k++) queued += queueJob(dfd, k, jobs[k]);
    Outcomes out;
    if (!awaitCompletions(queued, out)) return false;
    for (size_t k = 0; k < jobs.size(); k++) settleJob(dfd, k, jobs[k], out);
    return true;
  }

  // Results per job; errors are ranked the way the plain path meets them.
  struct Outcomes {
    int openErr[kSlots] = {}, statErr[kSlots] = {}, readErr[kSlots] = {};
    int readLen[kSlots] = {};
  };

  // Queues job k's requests (statx, and open, read, close linked); returns
  // how many.
  unsigned queueJob(int dfd, size_t k, const FileJob& j) {
    unsigned queued = 0;
    // The kernel may read the name after submission: use our own copy.
    const char* name = names_.get() + k * kNameMax;
    std::memcpy(names_.get() + k * kNameMax, j.name, std::strlen(j.name) + 1);
    if (j.kind != FileJob::Read) {
      io_uring_sqe* s = next(tag(k, kStatx));
      s->opcode = IORING_OP_STATX;
      s->fd = dfd;
      s->addr = reinterpret_cast<uint64_t>(name);
      s->len = STATX_MTIME | STATX_SIZE;
      s->statx_flags = AT_STATX_SYNC_AS_STAT;
      s->off = reinterpret_cast<uint64_t>(&stx_[k]);
      queued++;
    }
    if (j.kind == FileJob::Stat) return queued;
    io_uring_sqe* s = next(tag(k, kOpen));
    s->opcode = IORING_OP_OPENAT;
    s->fd = dfd;
    s->addr = reinterpret_cast<uint64_t>(name);
    s->open_flags = O_RDONLY | O_NOCTTY;  // direct descriptors refuse O_CLOEXEC
    s->file_index = static_cast<uint32_t>(k + 1);
    s->flags = IOSQE_IO_LINK;
    s = next(tag(k, kRead));
    s->opcode = IORING_OP_READ;
    s->fd = static_cast<int>(k);
    s->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // close even when the read fails
    s->addr = reinterpret_cast<uint64_t>(bufs_.get() + k * kBufSize);
    s->len = kBufSize;
    s->off = static_cast<uint64_t>(-1);
    s = next(tag(k, kClose));
    s->opcode = IORING_OP_CLOSE;
    s->file_index = static_cast<uint32_t>(k + 1);
    return queued + 3;
  }

  // Submits the queued requests and gathers every completion into out;
  // false when the ring had to be given up.
  bool awaitCompletions(unsigned queued, Outcomes& out) {
    unsigned toSubmit = queued, pending = queued;
    while (pending > 0) {
      int r = static_cast<int>(
          ::syscall(SYS_io_uring_enter, fd_, toSubmit, 1u, IORING_ENTER_GETEVENTS, nullptr, 0));
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
        // The ring is given up. Requests still in flight only touch memory
        // the ring owns (names, buffers), which lives as long as the ring.
        if (errno == ENOSYS || errno == EPERM) ringUnavailable = true;
        ok_ = false;
        return false;
      }
      toSubmit -= std::min<unsigned>(toSubmit, static_cast<unsigned>(r));
      unsigned head = *cqHead_;
      unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
      for (; head != tail; head++) {
        const io_uring_cqe& c = cqes_[head & cqMask_];
        size_t k = c.user_data >> 2;
        switch (static_cast<Op>(c.user_data & 3)) {
          case kOpen:
            if (c.res < 0) out.openErr[k] = -c.res;
            break;
          case kRead:
            if (c.res < 0)
              out.readErr[k] = -c.res;
            else
              out.readLen[k] = c.res;
            break;
          case kStatx:
            if (c.res < 0) out.statErr[k] = -c.res;
            break;
          case kClose:
            break;
        }
        pending--;
      }
      __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    }
    return true;
  }

  // Job k's results from the ring's outcomes.
  void settleJob(int dfd, size_t k, FileJob& j, const Outcomes& out) {
    if (j.kind != FileJob::Stat && out.openErr[k]) {
      j.err = out.openErr[k];
      j.errOp = "open";
      return;
    }
    if (j.kind != FileJob::Read) {
      if (out.statErr[k]) {
        j.err = out.statErr[k];
        j.errOp = "stat";
        return;
      }
      j.mtimeSec = stx_[k].stx_mtime.tv_sec;
      j.size = static_cast<int64_t>(stx_[k].stx_size);
    }
    if (j.kind == FileJob::Stat) return;
    if (out.readErr[k]) {
      j.err = out.readErr[k];
      j.errOp = "read";
      return;
    }
    if (static_cast<size_t>(out.readLen[k]) == kBufSize) {
      // Longer than a side file ever is: read it again whole.
      j = resetResults(j);
      runPlain(dfd, j);
      return;
    }
    j.data.assign(bufs_.get() + k * kBufSize, static_cast<size_t>(out.readLen[k]));
  }

  int fd_ = -1;
  bool ok_ = false;
  char* sqMap_ = nullptr;
  char* cqMap_ = nullptr;
  size_t sqLen_ = 0, cqLen_ = 0, sqesLen_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  std::unique_ptr<char[]> bufs_;
  std::unique_ptr<char[]> names_;
  std::unique_ptr<struct statx[]> stx_;
};

Ring& threadRing() {
  thread_local Ring ring;
  return ring;
}

#endif

}  // namespace

void runFileJobs(int dfd, std::span<FileJob> jobs) {
#ifdef __linux__
  // A small directory is not worth the ring.
  if (jobs.size() > 8) {
    Ring& ring = threadRing();
    if (ring.ok()) {
      ring.run(dfd, jobs);
      return;
    }
  }
#endif
  for (auto& j : jobs) runPlain(dfd, j);
}

}  // namespace tw
