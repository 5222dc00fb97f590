// The package metadata document and the JSON API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "list.h"
#include "metadata.h"
#include "pkgname.h"

namespace tw {

// JSON text as our API writes it: compact, "<" ">" "&" and U+2028/U+2029 as
// \u escapes, each byte of invalid UTF-8 as \ufffd.
void jsonString(std::string& out, std::string_view s);

// Builds one JSON object; members are written in call order.
class JSONObject {
 public:
  explicit JSONObject(std::string& out) : out_(out) {}
  // Appends the key and ":"; the caller writes the value next.
  std::string& key(std::string_view k);
  void str(std::string_view k, std::string_view v) { jsonString(key(k), v); }
  void strOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  void integer(std::string_view k, int64_t v) { key(k).append(std::to_string(v)); }
  void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

// One release record: all seven keys, digests sorted by algorithm.
void jsonReleaseInfo(std::string& out, const PkgReleaseInfo& rel);

// The document of a package with the release listing it was built from.
struct PkgMD {
  std::shared_ptr<PkgMeta> meta;
  std::vector<PkgReleaseInfoRef> releases;  // sorted, with sizes
};

// Joins the metadata record with the release listing (local disk only).
// URLs holds the releases of version, or of the default version (the last
// listed) when version is empty. A missing package directory comes back as
// the listing's error with code ENOENT.
Result<PkgMD> getMD(PkgName& pkg, std::string_view version);

// getMD for a handler: when it fails the request is answered (404 for a
// missing package, else 500 logged under "json") and nullopt comes back.
std::optional<PkgMD> getMDOrAnswer(ResponseWriter& w, const Request& r, PkgName& pkg,
                                   std::string_view version);

// The JSON API document: {"info":...,"releases":...,"urls":...,"last_serial":N}.
std::string encodePkgMeta(const PkgMeta& meta);

void serveJSON(ResponseWriter& w, Request& r);

}  // namespace tw
