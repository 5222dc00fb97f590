// Human-readable pages: all packages ("/") and one package ("/hr/PKG/").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "list.h"
#include "metadata.h"
#include "pkgname.h"

namespace tw {

// The pages, rendered whole into memory.
std::string renderHRRoot(const std::vector<PkgName>& pkgs);
// Only releases with a non-zero Size get a table row.
std::string renderHRPkg(std::string_view pkgName, const PkgInfo& info,
                        const std::vector<PkgReleaseInfoRef>& releases, std::string_view hashed);

void serveHRRoot(ResponseWriter& w, Request& r);
void serveHRPkg(ResponseWriter& w, Request& r);

}  // namespace tw
