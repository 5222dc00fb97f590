#include "release.h"

namespace tw {
namespace {

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

bool endsWithFolded(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

size_t releaseExtLength(std::string_view name) {
  for (auto ext : releaseExts)
    if (endsWithFolded(name, ext)) return ext.size();
  return 0;
}

// RFC 3339 in UTC at whole seconds (the fraction is dropped, never rounded).
std::string formatUploadTime(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  std::string out;
  out.reserve(20);
  if (y < 0 || y > 9999) {
    out += std::to_string(y);
  } else {
    append2(out, static_cast<unsigned>(y / 100));
    append2(out, static_cast<unsigned>(y % 100));
  }
  out += '-';
  append2(out, m);
  out += '-';
  append2(out, d);
  out += 'T';
  append2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  append2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  append2(out, static_cast<unsigned>(rem % 60));
  out += 'Z';
  return out;
}

std::string filenameToVersion(std::string_view filename) {
  std::string_view rest = filename;
  rest.remove_suffix(releaseExtLength(rest));
  std::string_view second;
  size_t pieces = 0;
  for (size_t start = 0;;) {
    size_t dash = rest.find('-', start);
    std::string_view piece = rest.substr(start, dash == std::string_view::npos ? dash : dash - start);
    pieces++;
    if (!piece.empty() && piece[0] >= '0' && piece[0] <= '9') return std::string(piece);
    if (pieces == 2) second = piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::string(pieces >= 2 ? second : rest);
}

std::string_view packageType(std::string_view filename) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".whl", "bdist_wheel"}, {".egg", "bdist_egg"}, {".exe", "bdist_wininst"},
      {".msi", "bdist_msi"},   {".rpm", "bdist_rpm"}, {".dmg", "bdist_dmg"},
  };
  for (const auto& [ext, type] : kTypes)
    if (filename.ends_with(ext)) return type;
  return "sdist";
}

}  // namespace tw
