// Package walk, release listing and the Simple pages.
#pragma once

#include "fileutils.h"
#include "http.h"

namespace tw {

// The Simple root page: every package in the tree.
void listRoot(ResponseWriter& w, Request& r);

// The Simple page of one package; with autorefresh the package is refreshed
// from upstream first, else only when its directory is missing.
void serveListDir(ResponseWriter& w, Request& r, PkgName pkg, bool autorefresh);

}  // namespace tw
