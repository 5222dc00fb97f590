// Package walk, release listing and the Simple pages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils.h"
#include "http.h"
#include "result.h"

namespace tw {

// Digest algorithms, in the order every listing and download iterates them.
// Each is the suffix of a side file (FILE "." ALGO) and a key of Digests.
inline constexpr std::array<std::string_view, 4> digestAlgos{"blake2b_256", "sha256", "sha512", "md5"};

// Release file extensions, tried in this order.
inline constexpr std::array<std::string_view, 11> releaseExts{
    ".tar.bz2", ".tar.gz", ".whl", ".zip", ".egg", ".exe", ".dmg", ".msi", ".rpm", ".deb", ".tgz"};

// One release file. Fields in JSON key order.
struct PkgReleaseInfo {
  std::map<std::string, std::string> Digests;  // algorithm -> lower-case hex
  std::string Filename;
  std::string Version;
  std::string UploadTimeISO8601;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string ReqPy;
  int64_t Size = 0;
  bool HasSig = false;
};

// Documents share release records (URLs holds the same ones as Releases).
using PkgReleaseInfoRef = std::shared_ptr<PkgReleaseInfo>;

// Version byte-wise, then Filename byte-wise.
struct PkgReleaseInfoByName {
  bool operator()(const PkgReleaseInfo& a, const PkgReleaseInfo& b) const {
    if (a.Version != b.Version) return a.Version < b.Version;
    return a.Filename < b.Filename;
  }
  bool operator()(const PkgReleaseInfoRef& a, const PkgReleaseInfoRef& b) const { return (*this)(*a, *b); }
};

// Upload time form: "YYYY-MM-DDTHH:MM:SSZ" in UTC, truncated to seconds.
std::string formatUploadTime(int64_t unixSeconds);

// The version part of a release file name; never fails.
std::string filenameToVersion(std::string_view filename);

struct PkgListing {
  int64_t serial = 0;                       // directory mtime + metadata record mtime, whole seconds
  std::vector<PkgReleaseInfoRef> releases;  // sorted by PkgReleaseInfoByName
};

// Lists the releases of a package directory from its side files. Errors of
// the file system come back unchanged (Error::code keeps errno, so ENOENT
// tells a missing package); during shutdown it fails with "killed".
Result<PkgListing> listDir(PkgName& pkg, bool withSize);

// Keeps one digest per release: sha256, else sha512, else blake2b_256.
void narrowDigests(PkgReleaseInfo& rel);

// The Simple pages, rendered whole into memory.
std::string renderRootPage(std::string_view refreshPrefix, const std::vector<PkgName>& pkgs);
std::string renderListPage(std::string_view refreshPrefix, std::string_view pkgName,
                           const std::vector<PkgReleaseInfoRef>& releases);

// The Simple root page: every package in the tree.
void listRoot(ResponseWriter& w, Request& r);

// The Simple page of one package; with autorefresh the package is refreshed
// from upstream first, else only when its directory is missing.
void serveListDir(ResponseWriter& w, Request& r, PkgName pkg, bool autorefresh);

}  // namespace tw
