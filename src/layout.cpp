#include "layout.h"

#include "release.h"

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

std::string coreMetadataFile(std::string_view release) {
  std::string p(release);
  p.append(kCoreMetadataSuffix);
  return p;
}

bool isReleaseName(std::string_view name) {
  for (auto ext : releaseExts)
    if (name.ends_with(ext)) return true;
  return false;
}

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tw
