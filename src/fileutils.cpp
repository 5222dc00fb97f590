// Placeholder until the package store lands.
#include "fileutils.h"

#include "settings.h"

namespace tw {

std::string normalizeName(std::string_view name) { return std::string(name); }
std::string hashedName(std::string_view name) { return std::string(name); }

const std::string& PkgName::FS() { return fs.empty() ? n : fs; }

void logAppend(std::string& s, const PkgName& p) {
  s += '{';
  s += p.n;
  s += ' ';
  s += p.fs;
  s += '}';
}

bool mkdirForPkg(ResponseWriter& w, const Request&, PkgName&) {
  httpError(w, "not implemented", 500);
  return false;
}

Status listPkgs(std::vector<PkgName>&, const std::string&) { return makeError("not implemented"); }

}  // namespace tw
