// Removal of temporary files that crashed writers left in the tree. A file is
// taken only once it is older than a safe age: another server on the same
// tree may still be writing a younger one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tw {

// Longer than any upload or download takes to reach its rename.
inline constexpr std::chrono::seconds kTempSafeAge{3600};

// Whether a file last modified at mtime is older than the safe age at now.
bool olderThanSafeAge(std::chrono::system_clock::time_point mtime, std::chrono::system_clock::time_point now);

// The modification time of the entry name of the open directory dfd (not
// following a symbolic link); nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modTimeAt(int dfd, const std::string& name);

// Removes every temporary file of TempFile's pattern below root whose
// modification time is before cutoff; returns how many it removed.
size_t removeTempFilesBefore(const std::string& root, std::chrono::system_clock::time_point cutoff);

// Runs removeTempFilesBefore(root, now - kTempSafeAge) once on a thread of its
// own, so start-up does not wait for the walk.
void startTempCleaner(const std::string& root);

}  // namespace tw
