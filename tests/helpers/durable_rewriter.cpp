// Child process for the durable-write tests.
//   durable_rewriter nosync          prints the no-sync switch as read at start-up
//   durable_rewriter rewrite DIR F   rewrites F with two alternating versions until
//                                      killed; writes "." to stdout after the first one
//   durable_rewriter batch DIR N     the same for DIR/f0 .. DIR/f(N-1), rewritten
//                                      together through batches of three
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "durable.h"
#include "fdio.h"
#include "rename_batch.h"

namespace {

std::string version(char c) { return std::string(1 << 20, c) + "END" + c + "\n"; }

int rewrite(const std::string& dir, const std::string& path) {
  // Start with the version that is not on disk, so every run changes the file.
  auto current = tw::readFile(path);
  bool a = !(current && *current == version('A'));
  bool announced = false;
  for (;;) {
    tw::Status s =
        tw::WriteFileSync(dir, path, version(a ? 'A' : 'B'), std::chrono::system_clock::now(), 022);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
    if (!announced) {
      announced = ::write(STDOUT_FILENO, ".", 1) == 1;
    }
    a = !a;
  }
}

int rewriteBatch(const std::string& dir, int n) {
  auto first = tw::readFile(dir + "/f0");
  bool a = !(first && *first == version('A'));
  bool announced = false;
  tw::RenameBatch batch(3);
  for (;;) {
    for (int i = 0; i < n; i++) {
      std::string path = dir + "/f" + std::to_string(i);
      auto t = std::chrono::system_clock::now();
      if (auto f = batch.add(dir, path, version(a ? 'A' : 'B'), t, 022)) {
        std::fprintf(stderr, "%s: %s\n", f->path.c_str(), f->error.text().c_str());
        return 1;
      }
    }
    if (auto f = batch.commit()) {
      std::fprintf(stderr, "%s: %s\n", f->path.c_str(), f->error.text().c_str());
      return 1;
    }
    if (!announced) announced = ::write(STDOUT_FILENO, ".", 1) == 1;
    a = !a;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "nosync" && argc == 2) {
    std::printf("%d\n", tw::noSync() ? 1 : 0);
    return 0;
  }
  if (mode == "rewrite" && argc == 4) return rewrite(argv[2], argv[3]);
  if (mode == "batch" && argc == 4) return rewriteBatch(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: durable_rewriter nosync | rewrite DIR FILE | batch DIR N\n");
  return 2;
}
