#include "pkgname.h"

#include <locale.h>

#include <cwctype>

#include "hashes.h"
#include "utf8.h"

namespace tw {
namespace {

bool isSeparator(char c) { return c == '-' || c == '_' || c == '.'; }

// A fixed UTF-8 locale, so the mapping never depends on the process locale.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;  // null: only ASCII is lowered
  }();
  return loc;
}
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      i++;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0 || !utf8Locale()) {
      out += c;  // not UTF-8 (or no table): keep the byte as it is
      i++;
      continue;
    }
    encodeUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale())));
    i += len;
  }
  return out;
}

}  // namespace

std::string normalizeName(std::string_view name) {
  std::string joined;
  joined.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    if (!isSeparator(name[i])) {
      joined += name[i];
      continue;
    }
    joined += '-';
    while (i + 1 < name.size() && isSeparator(name[i + 1])) i++;
  }
  return lowerCase(joined);
}

std::string hashedName(std::string_view name) {
  std::string hex = hexEncode(blake2b256(name));
  return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4);
}

const std::string& PkgName::FS(bool hashedNames) {
  if (!fs.empty()) return fs;
  if (!hashedNames) return n;
  fs = hashedName(n);
  return fs;
}

void logAppend(std::string& s, const PkgName& p) {
  s += '{';
  s += p.n;
  s += ' ';
  s += p.fs;
  s += '}';
}

}  // namespace tw
