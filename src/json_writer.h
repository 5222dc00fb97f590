// The JSON writer of our API: strings, objects and release records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "release.h"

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

// One release record: the seven keys of the record, digests sorted by
// algorithm, then packagetype, url (fileUrlBase and the quoted file name),
// yanked and yanked_reason.
void jsonReleaseInfo(std::string& out, const PkgReleaseInfo& rel, std::string_view fileUrlBase);

}  // namespace tw
