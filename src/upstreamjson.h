// Decoding of an upstream package's JSON document (pypi.org's JSON API) into
// PkgMeta, or PkgMetaStripped when it does not fit, and the upload times in it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "metadata.h"
#include "release.h"
#include "result.h"

namespace tw {

struct UpstreamMeta {
  bool stripped = false;
  PkgMeta full;             // when !stripped
  PkgMetaStripped reduced;  // when stripped

  // The ".metadata.rec" record of whichever form was decoded.
  std::string record() const;
  const std::map<std::string, std::vector<PkgReleaseInfoRef>>& releases() const;
};

// JSON null is an absent member everywhere. A non-null member of the wrong
// type, or malformed JSON anywhere, fails the full form; the stripped form is
// then tried, and its error is the one returned when it fails too.
Result<UpstreamMeta> decodeUpstreamMeta(std::string_view body);
Result<PkgMeta> decodePkgMeta(std::string_view body);
Result<PkgMetaStripped> decodePkgMetaStripped(std::string_view body);

// RFC 3339 date and time ("2020-01-02T03:04:05.123456Z", "...+01:00"), as
// whole Unix seconds (a fraction is dropped).
Result<int64_t> parseRFC3339(std::string_view s);

}  // namespace tw
