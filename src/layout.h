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
inline constexpr std::string_view kLockFile = ".lock";              // flocked by uploads, never removed

// A release's side files are FILE "." ALGO for each digest, FILE ".reqpy" and
// the wheel's core metadata FILE ".metadata" with its own digest side files.
inline constexpr std::string_view kReqPySuffix = ".reqpy";
inline constexpr std::string_view kCoreMetadataSuffix = ".metadata";

// Temporary files: TempFile makes kTempPrefix + a random number in the
// directory it writes to; an upload spools into a mkstemp file of
// kSpoolPattern in the system's temporary directory.
inline constexpr std::string_view kTempPrefix = "tarnwick";
inline constexpr std::string_view kSpoolPattern = "tarnwick-spoolXXXXXX";

// Whether a directory entry's name ends with one of the release extensions.
bool isReleaseName(std::string_view name);

// Whether a directory entry is a temporary file of TempFile: kTempPrefix and
// one or more decimal digits, nothing else.
bool isTempName(std::string_view name);

// The directory of a package below root, from its directory name (PkgName::FS).
inline std::string pkgDir(std::string_view root, std::string_view fsName) { return joinPath(root, fsName); }

// A release file's digest side file: FILE "." ALGO.
std::string digestFile(std::string_view release, std::string_view algo);

// A release file's Requires-Python side file: FILE ".reqpy".
std::string reqPyFile(std::string_view release);

// A release file's core metadata file: FILE ".metadata".
std::string coreMetadataFile(std::string_view release);

}  // namespace tw
