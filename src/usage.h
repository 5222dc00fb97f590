// The texts the command line prints: usage, version line, warranty notice.
#pragma once

#include <string>

namespace tw {

// The usage text, always with the built-in option defaults.
std::string usage();

// Writes usage() to standard error; write errors are ignored.
void writeUsage();

// "Tarnwick VERSION built with <compiler> <version>\n".
std::string versionLine();

// The no-warranty paragraph of the licence, exactly as LICENSE has it.
std::string warrantyText();

}  // namespace tw
