// Package names, package directories and durable writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "result.h"

namespace tw {

// PEP 503: runs of "-", "_", "." become one "-", then lower case.
std::string normalizeName(std::string_view name);

// BLAKE2b-256 of the name in lower-case hex, cut "aa/bb/c...c" (66 characters).
std::string hashedName(std::string_view name);

// A package name with its directory relative to the root (hashed-names mode only).
class PkgName {
 public:
  PkgName() = default;
  explicit PkgName(std::string n, std::string fs = {}) : n(std::move(n)), fs(std::move(fs)) {}

  const std::string& String() const { return n; }
  // The directory: fs when set, else n (flat) or hashedName(n), remembered (hashed).
  const std::string& FS();

  std::string n;
  std::string fs;
};

// Log form: "{n fs}".
void logAppend(std::string& s, const PkgName& p);

struct PkgNameByName {
  bool operator()(const PkgName& a, const PkgName& b) const { return a.n < b.n; }
};

// Makes sure the package directory exists; on failure it has answered 500 and
// logged, and returns false.
bool mkdirForPkg(ResponseWriter& w, const Request& r, PkgName& pkg);

// Appends every package found below dir, recursively, in walk order.
Status listPkgs(std::vector<PkgName>& out, const std::string& dir);

}  // namespace tw
