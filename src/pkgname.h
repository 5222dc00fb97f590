// Package names: PEP 503 normalisation, the hashed directory form, and the
// name paired with its directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tw {

// PEP 503: runs of "-", "_", "." become one "-", then lower case (Unicode
// simple lower-case mapping; bytes that are not valid UTF-8 pass unchanged).
std::string normalizeName(std::string_view name);

// BLAKE2b-256 of the name in lower-case hex, cut "aa/bb/c...c" (66 characters).
std::string hashedName(std::string_view name);

// A package name with its directory relative to the root (hashed-names mode only).
class PkgName {
 public:
  PkgName() = default;
  explicit PkgName(std::string n, std::string fs = {}) : n(std::move(n)), fs(std::move(fs)) {}

  const std::string& String() const { return n; }
  // The directory: fs when set, else n (flat) or hashedName(n), remembered
  // (hashedNames: the tree's naming mode, -hashed-names).
  const std::string& FS(bool hashedNames);

  std::string n;
  std::string fs;
};

// Log form: "{n fs}".
void logAppend(std::string& s, const PkgName& p);

struct PkgNameByName {
  bool operator()(const PkgName& a, const PkgName& b) const { return a.n < b.n; }
};

}  // namespace tw
