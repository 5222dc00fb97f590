// HTTP dates (RFC 9110 section 5.6.7): the IMF-fixdate form sent, and the
// three forms a recipient must accept.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the process locale.
std::string httpDate(time_t t);

// IMF-fixdate, and the obsolete RFC 850 and asctime forms; nullopt otherwise.
std::optional<time_t> parseHTTPDate(std::string_view s);

}  // namespace tw
