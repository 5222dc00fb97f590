// Resolves HTML character references in attribute values of upstream pages.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Numeric references (decimal and hexadecimal, ";" optional) and the HTML5
// named ones; the legacy names also without ";", longest match first. Text
// that is no reference stays as it is.
std::string htmlUnescape(std::string_view s);

}  // namespace tw
