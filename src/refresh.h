// Upstream refresh of a package: its JSON document and Simple page, line by
// line, into the package directory's side files.
#pragma once

#include <memory>
#include <string>

#include "http.h"
#include "inflight.h"
#include "pkgname.h"

namespace tw {

// Brings the package up to date from upstream; with a non-empty filename that
// file is fetched and stored too, or, given joined, its download is left
// running there once upstream has answered with the file. Returns false
// when it has answered the request with the refresh's failure.
bool refreshDir(ResponseWriter& w, Request& r, PkgName& pkg, const std::string& filename,
                std::shared_ptr<DownloadHold>* joined = nullptr);

}  // namespace tw
