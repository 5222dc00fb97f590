/*
 * Checks that a list of file jobs, run by runFileJobs against one directory descriptor, gives the
 * same contents, times and errors however the work is carried out. The fixture builds a directory
 * whose file names encode their content and modification time, so each result can be worked out
 * from the name. The tests then compare short and long job lists, count open descriptors before
 * and after, and repeat the work in child processes where io_uring calls are made to fail.
 */
#include "batchread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tw {
namespace {

namespace fs = std::filesystem;

// Holds 200 numbered files, where f3 contains "content 3" and has the modification time 1003, plus
// a long file, an empty one, a dangling link and a subdirectory. Job names are relative to dfd,
// which stays open for the whole test.
class BatchRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tw-batch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (int i = 0; i < 200; i++) put("f" + std::to_string(i), "content " + std::to_string(i), 1000 + i);
    put("long", std::string(5000, 'x'), 7);
    put("empty", "", 8);
    ASSERT_EQ(symlink("/nonexistent/x", (dir + "/dangling").c_str()), 0);
    fs::create_directory(dir + "/sub");
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
  }
  void TearDown() override {
    ::close(dfd);
    fs::remove_all(dir);
  }
  void put(const std::string& name, const std::string& content, int64_t mtime) {
    // The temporary stream is flushed and closed at the end of this statement. The time has to be
    // set after that, since a later write would replace it.
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + name).c_str(), ts, 0), 0);
  }

  std::string dir;
  int dfd = -1;
};

// Expected outcome of one job. A non-null op marks a failure, for which just err and op are
// compared; mtime and size are ignored for plain Read jobs.
struct Want {
  const char* name;
  FileJob::Kind kind;
  std::string data;
  int64_t mtime, size;
  int err;
  const char* op;
};

// The same jobs alone (plain calls) and among 150 others (the ring, in
// several batches) give the same results.
TEST_F(BatchRead, SmallAndLargeBatchesAgree) {
  const Want cases[] = {
      {"f3", FileJob::Read, "content 3", 0, 0, 0, nullptr},
      {"f4", FileJob::ReadAndStat, "content 4", 1004, 9, 0, nullptr},
      {"f5", FileJob::Stat, "", 1005, 9, 0, nullptr},
      {"long", FileJob::ReadAndStat, std::string(5000, 'x'), 7, 5000, 0, nullptr},
      {"empty", FileJob::ReadAndStat, "", 8, 0, 0, nullptr},
      {"missing", FileJob::Read, "", 0, 0, ENOENT, "open"},
      {"missing", FileJob::Stat, "", 0, 0, ENOENT, "stat"},
      {"dangling", FileJob::ReadAndStat, "", 0, 0, ENOENT, "open"},
      {"sub", FileJob::Read, "", 0, 0, EISDIR, "read"},
  };
  for (size_t padding : {0u, 150u}) {
    std::vector<FileJob> jobs;
    std::vector<std::string> fillers;
    // All fillers are stored before any c_str is taken below. A job holds a bare pointer to its
    // name, and a growing vector could move the strings and leave that pointer dangling.
    for (size_t i = 0; i < padding; i++) fillers.push_back("f" + std::to_string(10 + i));
    for (size_t i = 0; i < padding; i++) {
      FileJob j;
      j.name = fillers[i].c_str();
      j.kind = FileJob::ReadAndStat;
      jobs.push_back(j);
    }
    for (const auto& c : cases) {
      FileJob j;
      j.name = c.name;
      j.kind = c.kind;
      jobs.push_back(j);
    }
    runFileJobs(dfd, jobs);
    for (size_t i = 0; i < padding; i++) {
      EXPECT_EQ(jobs[i].data, "content " + std::to_string(10 + i));
      EXPECT_EQ(jobs[i].mtimeSec, static_cast<int64_t>(1010 + i));
      EXPECT_EQ(jobs[i].err, 0);
    }
    for (size_t k = 0; k < std::size(cases); k++) {
      const auto& c = cases[k];
      const auto& j = jobs[padding + k];
      SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding));
      EXPECT_EQ(j.err, c.err);
      if (c.op) {
        ASSERT_NE(j.errOp, nullptr);
        EXPECT_STREQ(j.errOp, c.op);
        continue;
      }
      EXPECT_EQ(j.data, c.data);
      if (c.kind != FileJob::Read) {
        EXPECT_EQ(j.mtimeSec, c.mtime);
        EXPECT_EQ(j.size, c.size);
      }
    }
  }
}

TEST_F(BatchRead, NoDescriptorLeaks) {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is among them on each call,
  // so it cancels out when two counts are compared.
  auto countFds = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "";
    return n;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back("f" + std::to_string(i));
  // These two fail at different points: sub can be opened but not read, so its descriptor still
  // has to be closed, while missing never gets one.
  names.push_back("sub");
  names.push_back("missing");
  auto run = [&] {
    std::vector<FileJob> jobs(names.size());
    for (size_t i = 0; i < names.size(); i++) jobs[i].name = names[i].c_str();
    runFileJobs(dfd, jobs);
  };
  run();  // the thread's ring, if any, is made here
  size_t before = countFds();
  for (int i = 0; i < 5; i++) run();
  EXPECT_EQ(countFds(), before);
}

#if defined(__linux__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

// Where io_uring is refused (seccomp, kernel.io_uring_disabled) or fails
// part-way, every job still gets its plain result and nothing leaks. Each
// case runs in a forked child whose seccomp filter makes one io_uring call
// fail; a fresh thread there gets a ring of its own.
TEST_F(BatchRead, FallsBackWhenTheRingIsRefused) {
  struct Case {
    const char* what;
    long nr;
    int err;
    long onlySubmitting;  // fail only io_uring_enter calls submitting this many; 0: all
  } cases[] = {
      {"setup EPERM", SYS_io_uring_setup, EPERM, 0},
      {"setup ENOSYS", SYS_io_uring_setup, ENOSYS, 0},
      {"register EPERM", SYS_io_uring_register, EPERM, 0},
      {"enter EPERM", SYS_io_uring_enter, EPERM, 0},
      // The first batch (64 jobs, 4 entries each) fails, later ones would not.
      {"first enter fails", SYS_io_uring_enter, EIO, 256},
  };
  auto countFds = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "";
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code and leaves by _exit, so TearDown does not run there
    // and remove the directory that the parent still uses.
    if (pid == 0) {
      // Loads the call number and lets other calls pass; for the chosen call it compares the
      // second argument, the number of entries to submit, and returns the error on a match. The
      // argument is 64 bits wide and the load takes its first 32, which are the low half on a
      // little-endian machine.
      std::vector<sock_filter> f = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(c.nr), 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(c.onlySubmitting), 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(c.err)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      // Without a submission count the two instructions that test it are dropped. The mismatch
      // jump in f[1] then skips 1 instruction instead of 3 to land on the final ALLOW.
      if (c.onlySubmitting == 0) f.erase(f.begin() + 2, f.begin() + 4);
      f[1].jf = c.onlySubmitting == 0 ? 1 : 3;
      sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
      // An unprivileged process may install a filter only after giving up new privileges, so this
      // call comes first.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(2);
      size_t before = countFds();
      int bad = 0;
      std::thread([&] {
        std::vector<std::string> names;
        std::vector<FileJob> jobs;
        // The first 64 jobs are the batch of 64 × 4 = 256 entries that the last case refuses; the
        // 30 after them belong to later work.
        for (int i = 0; i < 64; i++) names.push_back("f" + std::to_string(i));
        for (int i = 100; i < 130; i++) names.push_back("f" + std::to_string(i));
        for (size_t i = 0; i < names.size(); i++) {
          FileJob j;
          j.name = names[i].c_str();
          j.kind = i < 64 ? FileJob::ReadAndStat : FileJob::Read;
          jobs.push_back(j);
        }
        // The second round shows that the same thread still gives right results after a failure in
        // the first.
        for (int round = 0; round < 2; round++) {
          for (auto& j : jobs) {
            // Resets the result fields, so that data left from the first round cannot pass for a
            // result of the second.
            FileJob fresh;
            fresh.name = j.name;
            fresh.kind = j.kind;
            j = fresh;
          }
          runFileJobs(dfd, jobs);
          for (size_t i = 0; i < jobs.size(); i++) {
            // Skips the leading "f": "f100" gives 100, hence "content 100" and, for ReadAndStat,
            // the time 1100.
            int n = std::stoi(std::string(jobs[i].name + 1));
            bad += jobs[i].err != 0 || jobs[i].data != "content " + std::to_string(n) ||
                   (jobs[i].kind == FileJob::ReadAndStat && jobs[i].mtimeSec != 1000 + n);
          }
        }
      }).join();
      ::_exit(bad ? 1 : countFds() != before ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong results, 2: no seccomp, 3: descriptors leaked";
  }
}

#endif

}  // namespace
}  // namespace tw
