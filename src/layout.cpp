#include "layout.h"

namespace tw {

std::string digestFile(std::string_view release, std::string_view algo) {
  std::string p;
  p.reserve(release.size() + 1 + algo.size());
  p.append(release).append(".").append(algo);
  return p;
}

std::string reqPyFile(std::string_view release) {
  std::string p(release);
  p.append(kReqPySuffix);
  return p;
}

}  // namespace tw
