// Lexical path helpers: they look at the text only, never at the file system.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The lexical clean form of a slash-separated path: repeated slashes, "."
// and ".." segments resolved; "." for an empty result (as Go's path.Clean).
std::string pathClean(std::string_view path);

// dir + "/" + name, without doubling a slash that dir ends with.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tw
