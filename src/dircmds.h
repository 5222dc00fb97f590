// The one-shot commands of hashed-names mode. They run before the log is
// configured, so their fatal lines take the early form on standard error.
// Each switches hashed-names mode on. Return value: the exit status.
#pragma once

#include <string>

namespace tw {

// -hashed-name NAME: prints hashedName(NAME), byte for byte as given.
int runHashedName(const std::string& name);

// -flat-to-hashed DEST: moves every entry of the current directory (a flat
// tree) to DEST/hashedName(entry), writing its name file first.
int runFlatToHashed(const std::string& dest);

// -list-hashed: prints "name dir" for every package of the hashed tree in the
// current directory, sorted by name.
int runListHashed();

}  // namespace tw
