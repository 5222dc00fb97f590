// Walking the repository tree: directory entries from batched reads, and the
// packages found below a directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkgname.h"
#include "result.h"

namespace tw {

// Calls f for every entry of the open directory dfd but "." and "..", from
// large batched reads; a symbolic link is not a directory. f must not call
// this again on the same thread (the batch buffer is shared).
Status forEachDirEntry(int dfd, const std::string& dir,
                       const std::function<void(std::string_view name, bool isDir)>& f);

// One directory of a tree walk: its path as built from the starting
// directory, an open descriptor of it, and its entries in directory order.
struct TreeDir {
  const std::string& path;
  int fd;
  const std::vector<std::pair<std::string, bool>>& entries;  // name, isDir
};

// Calls visit for dir and for every directory below it, parents first;
// symbolic links are not followed. A directory below dir that cannot be
// opened or read goes to unreadable instead, whose false ends the walk with
// that error. Fails when dir itself cannot be read.
Status forEachTreeDir(const std::string& dir, const std::function<void(const TreeDir&)>& visit,
                      const std::function<bool(const std::string& path, const Error&)>& unreadable);

// Appends every package found below dir, recursively, in walk order: each
// directory whose name file names a package that belongs there in the tree's
// naming mode (hashedNames: -hashed-names).
// beforeRead, when set, is called with each directory, open, before its
// entries are read.
using DirHook = std::function<void(int dfd, const std::string& dir)>;
Status listPkgs(std::vector<PkgName>& out, const std::string& dir, bool hashedNames,
                const DirHook& beforeRead = {});

}  // namespace tw
