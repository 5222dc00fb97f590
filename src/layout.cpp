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

std::string yankedFile(std::string_view release) { return std::string(release).append(kYankedSuffix); }

std::string sizeFile(std::string_view release) { return std::string(release).append(kSizeSuffix); }

std::string coreMetadataFile(std::string_view release) {
  return std::string(release).append(kCoreMetadataSuffix);
}

bool isCoreMetadataName(std::string_view name) {
  if (!name.ends_with(kCoreMetadataSuffix)) return false;
  name.remove_suffix(kCoreMetadataSuffix.size());
  for (std::string_view ext : releaseExts)
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  return false;
}

}  // namespace tw
