/*
 * Replaces HTML character references in a single pass from left to right. The main loop hands each
 * '&' to the numeric or the named resolver. A resolver either appends the character and returns
 * the index after the reference, or appends nothing and returns the index of the '&', which the
 * loop then copies as text.
 */
#include "htmlunescape.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utf8.h"

namespace tw {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#include "html_entities.inc"
};

// Windows-1252 meanings of the C1 range, as HTML5 reads numeric references there.
constexpr char32_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The binary search needs kEntities sorted by name in byte order. Names that require the ';'
// include it in the table, so one list serves both spellings.
const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}
int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s[i] is the '#' after '&'. Returns the index after the reference, or i-1
// (the '&') when there is none.
size_t numericRef(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  size_t digits = j;
  uint32_t v = 0;
  bool tooBig = false;
  for (; j < s.size(); ++j) {
    int d = digitValue(s[j], hex);
    if (d < 0) break;
    // Once v is past the last code point it stops growing, so a long run of digits cannot wrap
    // round to a valid value. The largest v is 0x10FFFF * 16 + 15, which fits in 32 bits. Further
    // digits are still consumed as part of the reference.
    if (v > 0x10FFFF) {
      tooBig = true;
    } else {
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
  }
  // "&#;" and "&#x;" have no digits and stay as text.
  if (j == digits) return i - 1;
  if (j < s.size() && s[j] == ';') ++j;
  char32_t c = v;
  // Zero, surrogates and values out of range become U+FFFD. "&#128;" gives v = 0x80, which picks
  // kC1[0], the euro sign U+20AC.
  if (tooBig || v > 0x10FFFF || v == 0 || (v >= 0xD800 && v <= 0xDFFF))
    c = 0xFFFD;
  else if (v >= 0x80 && v <= 0x9F)
    c = kC1[v - 0x80];
  encodeUTF8(out, c);
  return j;
}

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// s[i] is the first character after '&'.
size_t namedRef(std::string_view s, size_t i, std::string& out) {
  size_t j = i;
  while (j < s.size() && j - i < 32 && isNameChar(s[j])) ++j;
  std::string_view name = s.substr(i, j - i);
  if (name.empty()) return i - 1;
  if (j < s.size() && s[j] == ';') {
    if (const Entity* e = findEntity(s.substr(i, j - i + 1))) {
      out += e->value;
      return j + 1;
    }
  }
  // Legacy names stand without ";", and the longest one that prefixes the text wins.
  for (size_t len = name.size(); len >= 2; --len) {
    // For "&notit;" the full name is not found, so the prefixes "notit", "noti" and "not" are
    // tried in turn. "not" matches, and "it;" is left for the main loop to copy. The cap of 32
    // characters on a name bounds these lookups for each '&'.
    if (const Entity* e = findEntity(name.substr(0, len))) {
      out += e->value;
      return i + len;
    }
  }
  return i - 1;
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  size_t i = amp;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t next = i + 1 < s.size() && s[i + 1] == '#' ? numericRef(s, i + 1, out) : namedRef(s, i + 1, out);
    if (next == i) {
      out += '&';
      ++i;
    } else {
      // Resolved text is not scanned again, so "&amp;lt;" yields "&lt;" and not "<".
      i = next;
    }
  }
  return out;
}

}  // namespace tw
