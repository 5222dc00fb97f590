// Human-readable pages: all packages ("/") and one package ("/hr/PKG/").
#pragma once

#include "http.h"

namespace tw {

void serveHRRoot(ResponseWriter& w, Request& r);
void serveHRPkg(ResponseWriter& w, Request& r);

}  // namespace tw
