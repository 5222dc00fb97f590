// Walking the repository tree: directory entries from batched reads, and the
// packages found below a directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgname.h"
#include "result.h"

namespace tw {

// Calls f for every entry of the open directory dfd but "." and "..", from
// large batched reads; a symbolic link is not a directory. f must not call
// this again on the same thread (the batch buffer is shared).
Status forEachDirEntry(int dfd, const std::string& dir,
                       const std::function<void(std::string_view name, bool isDir)>& f);

// Appends every package found below dir, recursively, in walk order: each
// directory whose name file names a package that belongs there in the tree's
// naming mode (hashedNames: -hashed-names).
// beforeRead, when set, is called with each directory, open, before its
// entries are read.
using DirHook = std::function<void(int dfd, const std::string& dir)>;
Status listPkgs(std::vector<PkgName>& out, const std::string& dir, bool hashedNames,
                const DirHook& beforeRead = {});

}  // namespace tw
