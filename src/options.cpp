// Placeholder until the command-line parser lands.
#include "options.h"

namespace tw {

ParseOutcome parseOptions(int argc, const char* const* argv) {
  ParseOutcome out;
  for (int i = 1; i < argc; ++i) out.opts.args.emplace_back(argv[i]);
  return out;
}

}  // namespace tw
