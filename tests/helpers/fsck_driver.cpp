// Runs the integrity check on a root directory, as "tarnwick -fsck ROOT"
// does, for benchmarks and tests that need it as a process of its own.
#include <sys/stat.h>

#include <cstdio>

#include "integrity.h"
#include "log.h"
#include "result.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fsck_driver ROOT\n");
    return 1;
  }
  tw::logConfigure(false, true);
  tw::settings().root = argv[1];
  struct stat sb {};
  if (::stat(argv[1], &sb) != 0) {
    TW_LOG(tw::sysError("stat", argv[1]));
    return 1;
  }
  return tw::runFsck(argv[1]);
}
