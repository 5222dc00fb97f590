// The names of the repository tree: the files a package directory holds and
// how the paths to them are built. Every spelling of an on-disk name lives here.
#pragma once

#include <string>
#include <string_view>

#include "paths.h"
#include "release.h"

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

// Every suffix a release's side files add to its name, those of coming side
// files included: a release name must leave room for the longest of them.
inline constexpr std::string_view kSideSuffixes[] = {".blake2b_256",
                                                     ".sha256",
                                                     ".sha512",
                                                     ".md5",
                                                     ".reqpy",
                                                     ".yanked",
                                                     ".size",
                                                     ".metadata",
                                                     ".metadata.sha256",
                                                     ".metadata.blake2b_256"};

// The longest release file name whose side files still fit the file system's
// name limit (temporary files are named apart from the release).
size_t maxReleaseNameLength();

// Why name cannot be a release file of a package directory, or empty when it
// can: every upstream name passes this before anything is stored under it.
std::string releaseNameFault(std::string_view name);

// Whether a file request may name something a refresh could fetch: a release
// name, or one followed by ".metadata".
bool mayBeFetched(std::string_view name);

// The directory of a package below root, from its directory name (PkgName::FS).
inline std::string pkgDir(std::string_view root, std::string_view fsName) { return joinPath(root, fsName); }

// A release file's digest side file: FILE "." ALGO.
std::string digestFile(std::string_view release, std::string_view algo);

// A release file's Requires-Python side file: FILE ".reqpy".
std::string reqPyFile(std::string_view release);

}  // namespace tw
