/*
 * Converts between time_t and HTTP date text in UTC, parsing by trying each layout until one fits.
 */
#include "httpdate.h"

#include <cstdio>

namespace tw {

std::string httpDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::optional<time_t> parseHTTPDate(std::string_view s) {
  std::string str(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A failed strptime may leave fields set, so each layout starts from zero.
    tm t{};
    const char* end = ::strptime(str.c_str(), fmt, &t);
    // Trailing text rules a layout out; timegm reads the fields as UTC, not local time.
    if (end && *end == '\0') return ::timegm(&t);
  }
  return std::nullopt;
}

}  // namespace tw
