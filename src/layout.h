// The names of the repository tree: the files a package directory holds and
// how the paths to them are built. Every spelling of an on-disk name lives here.
#pragma once

#include <string>
#include <string_view>

#include "paths.h"

namespace tw {

// A package directory's files beside its releases. Each is a literal, so
// data() is NUL-terminated for system calls.
inline constexpr std::string_view kNameFile = "name";               // the package name and "\n"
inline constexpr std::string_view kMetadataFile = ".metadata.rec";  // the package metadata record
inline constexpr std::string_view kInternalMarker = ".internal";    // uploads only, never mirrored

// A release's side files are FILE "." ALGO for each digest and FILE ".reqpy".
inline constexpr std::string_view kReqPySuffix = ".reqpy";

// Temporary files: TempFile makes kTempPrefix + a random number in the
// directory it writes to; an upload spools into a mkstemp file of
// kSpoolPattern in the system's temporary directory.
inline constexpr std::string_view kTempPrefix = "tarnwick";
inline constexpr std::string_view kSpoolPattern = "tarnwick-spoolXXXXXX";

// The directory of a package below root, from its directory name (PkgName::FS).
inline std::string pkgDir(std::string_view root, std::string_view fsName) { return joinPath(root, fsName); }

// A release file's digest side file: FILE "." ALGO.
std::string digestFile(std::string_view release, std::string_view algo);

// A release file's Requires-Python side file: FILE ".reqpy".
std::string reqPyFile(std::string_view release);

}  // namespace tw
