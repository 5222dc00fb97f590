/*
 * Escapes text for HTML pages and for links, copying the stretches between replaced bytes in one
 * piece. A link value goes through percent-encoding and then HTML escaping, in that order, and a
 * table built at compile time lets a plain value skip both. Functions that take an output string
 * append to it, so a page can grow in one buffer.
 */
#include "html.h"

#include <array>

namespace tw {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr bool urlKeepsSlow(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':  // reserved, kept
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// 1: kept by URL normalisation; 2: also needs no HTML escaping.
constexpr std::array<unsigned char, 256> kURLClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) {
    auto u = static_cast<unsigned char>(c);
    // '&' and '+' may stand in a URL, but htmlEscape rewrites them, so their 1 sends hrefEscape
    // down the slow path. '%' stays 0 because urlNormalize has to look at what follows it.
    if (urlKeepsSlow(u)) t[u] = u == '&' || u == '+' ? 1 : 2;
  }
  return t;
}();

bool urlKeeps(unsigned char c) { return kURLClass[c] != 0; }

}  // namespace

void htmlEscape(std::string& out, std::string_view s) {
  // Input before written is already dealt with. For "a<b" the '<' at index 1 flushes "a", appends
  // "&lt;" and sets written to 2, so the final append adds "b".
  size_t written = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '&':
        rep = "&amp;";
        break;
      case '+':
        rep = "&#43;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\0':
        rep = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    out.append(s.substr(written, i - written));
    out.append(rep);
    written = i + 1;
  }
  out.append(s.substr(written));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  htmlEscape(out, s);
  return out;
}

void urlNormalize(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  size_t written = 0;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (urlKeeps(c)) continue;
    // "%2f" stays, while "100%" becomes "100%25". Normalising a second time therefore changes
    // nothing.
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    out.append(s.substr(written, i - written));
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
    written = i + 1;
  }
  out.append(s.substr(written));
}

void hrefEscape(std::string& out, std::string_view s) {
  // Names and digests are nearly always plain: skip the two passes then.
  bool plain = true;
  for (char ch : s) plain &= kURLClass[static_cast<unsigned char>(ch)] == 2;
  if (plain) {
    out.append(s);
    return;
  }
  std::string norm;
  norm.reserve(s.size());
  // The order matters: a double quote becomes "%22" here. Escaped for HTML first it would be
  // "&#34;", which normalisation leaves alone and a browser turns back into a raw quote inside the
  // URL.
  urlNormalize(norm, s);
  htmlEscape(out, norm);
}

}  // namespace tw
