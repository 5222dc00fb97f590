#include "upstreamjson.h"

#include <simdjson.h>

#include <array>
#include <limits>

#include "utf8.h"

namespace tw {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A member's path ("releases.1.0.size"), spelled out only for an error: a
// large document has hundreds of thousands of members.
class Path {
 public:
  Path(std::string_view a) : parts_{a} {}               // NOLINT: plain names convert
  Path(const char* a) : parts_{std::string_view(a)} {}  // NOLINT
  Path(const Path& parent, std::string_view key) : parts_(parent.parts_) {
    if (n_ = parent.n_; n_ < parts_.size()) parts_[n_++] = key;
  }
  std::string str() const {
    std::string s(parts_[0]);
    for (size_t i = 1; i < n_; ++i) s.append(".").append(parts_[i]);
    return s;
  }

 private:
  std::array<std::string_view, 3> parts_;
  size_t n_ = 1;
};

// The first type mismatch, with the member's path, is the decoding error.
class Decoder {
 public:
  bool failed() const { return !err_.empty(); }
  Error error() const { return makeError(err_); }

  void mismatch(const Path& path, const char* want) {
    if (err_.empty()) err_ = "cannot decode " + path.str() + ": not " + want;
  }

  void string(element e, const Path& path, std::string& out) {
    if (e.is_null()) return;
    auto s = e.get_string();
    if (s.error()) return mismatch(path, "a string");
    out.assign(s.value_unsafe());
  }

  void strings(element e, const Path& path, std::vector<std::string>& out) {
    if (e.is_null()) return;
    auto arr = e.get_array();
    if (arr.error()) return mismatch(path, "a list of strings");
    out.clear();
    for (element v : arr.value_unsafe()) {
      out.emplace_back();
      string(v, path, out.back());
    }
  }

  void int64(element e, const Path& path, int64_t& out) {
    if (e.is_null()) return;
    auto v = e.get_int64();
    if (v.error()) return mismatch(path, "a 64-bit integer");
    out = v.value_unsafe();
  }

  void boolean(element e, const Path& path, bool& out) {
    if (e.is_null()) return;
    auto v = e.get_bool();
    if (v.error()) return mismatch(path, "a boolean");
    out = v.value_unsafe();
  }

  template <class T, size_t N>
  void info(element e, const std::array<MdMember<T>, N>& members, T& out) {
    if (e.is_null()) return;
    auto obj = e.get_object();
    if (obj.error()) return mismatch("info", "an object");
    for (auto field : obj.value_unsafe()) {
      for (const auto& m : members) {
        if (m.json != field.key) continue;
        Path path(Path("info"), m.json);
        if (m.kind == MdKind::String)
          string(field.value, path, out.*(m.str));
        else
          strings(field.value, path, out.*(m.list));
      }
    }
  }

  // A null entry stays a null reference; the refresh skips it.
  PkgReleaseInfoRef release(element e, const Path& path) {
    if (e.is_null()) return nullptr;
    auto obj = e.get_object();
    if (obj.error()) {
      mismatch(path, "an object");
      return nullptr;
    }
    auto rel = std::make_shared<PkgReleaseInfo>();
    for (auto field : obj.value_unsafe()) {
      std::string_view k = field.key;
      Path p(path, k);
      if (k == "digests") {
        digests(field.value, p, rel->Digests);
      } else if (k == "filename") {
        string(field.value, p, rel->Filename);
      } else if (k == "version") {
        string(field.value, p, rel->Version);
      } else if (k == "upload_time_iso_8601") {
        string(field.value, p, rel->UploadTimeISO8601);
      } else if (k == "requires_python") {
        string(field.value, p, rel->ReqPy);
      } else if (k == "size") {
        int64(field.value, p, rel->Size);
      } else if (k == "has_sig") {
        boolean(field.value, p, rel->HasSig);
      } else if (k == "yanked") {
        yanked(field.value, *rel);
      } else if (k == "yanked_reason") {
        if (auto s = field.value.get_string(); !s.error()) rel->YankedReason.assign(s.value_unsafe());
      }
    }
    return rel;
  }

  // PyPI sends a boolean; a string is read as PEP 691 spells a yank (the
  // reason). Anything else is no yank: a yank mark must not fail a refresh.
  static void yanked(element e, PkgReleaseInfo& rel) {
    if (auto b = e.get_bool(); !b.error()) {
      rel.Yanked = b.value_unsafe();
    } else if (auto s = e.get_string(); !s.error()) {
      rel.Yanked = true;
      if (rel.YankedReason.empty()) rel.YankedReason.assign(s.value_unsafe());
    }
  }

  void digests(element e, const Path& path, std::map<std::string, std::string>& out) {
    if (e.is_null()) return;
    auto obj = e.get_object();
    if (obj.error()) return mismatch(path, "an object");
    for (auto field : obj.value_unsafe()) string(field.value, path, out[std::string(field.key)]);
  }

  void releaseList(element e, const Path& path, std::vector<PkgReleaseInfoRef>& out) {
    if (e.is_null()) return;
    auto arr = e.get_array();
    if (arr.error()) return mismatch(path, "a list");
    out.clear();
    for (element v : arr.value_unsafe()) out.push_back(release(v, path));
  }

  void releases(element e, std::map<std::string, std::vector<PkgReleaseInfoRef>>& out) {
    if (e.is_null()) return;
    auto obj = e.get_object();
    if (obj.error()) return mismatch("releases", "an object");
    for (auto field : obj.value_unsafe())
      releaseList(field.value, Path(Path("releases"), field.key), out[std::string(field.key)]);
  }

 private:
  std::string err_;
};

// ---- lenient text: one bad byte upstream must not hide a whole package

// The code unit of the escape "\uXXXX" at s[i], or -1.
int32_t escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    char c = s[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Copies the escape at in[i] (a backslash inside a string) and returns the
// index after it; an unpaired surrogate becomes U+FFFD.
size_t copyEscape(std::string_view in, size_t i, std::string& out) {
  int32_t unit = escapedUnit(in, i);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int32_t low = escapedUnit(in, i + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out.append(in.substr(i, 12));
      return i + 12;
    }
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    out.append("\\uFFFD");
    return i + 6;
  }
  size_t len = unit >= 0 ? 6 : i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80 ? 2 : 1;
  out.append(in.substr(i, len));
  return i + len;
}

// The document with each ill-formed UTF-8 byte and each unpaired surrogate
// escape in its strings replaced by U+FFFD; anything else is kept, so a
// document that was malformed stays malformed.
std::string withReplacementCharacters(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    char32_t cp;
    if (b >= 0x80) {
      size_t len = decodeUTF8(in, i, cp);
      if (len == 0) encodeUTF8(out, 0xFFFD);
      out.append(in.substr(i, len));
      i += len == 0 ? 1 : len;
    } else if (b == '\\' && inString) {
      i = copyEscape(in, i, out);
    } else {
      if (b == '"') inString = !inString;
      out.push_back(static_cast<char>(b));
      i++;
    }
  }
  return out;
}

// The DOM parser validates the whole document, members we skip included.
// Text that fails only its UTF-8 or escape checks is read again leniently.
Result<element> parseDocument(simdjson::dom::parser& parser, std::string_view body) {
  auto doc = parser.parse(body.data(), body.size(), true);
  if (doc.error() == simdjson::UTF8_ERROR || doc.error() == simdjson::STRING_ERROR) {
    std::string lenient = withReplacementCharacters(body);
    doc = parser.parse(lenient.data(), lenient.size(), true);  // the parser keeps its own copy
  }
  if (doc.error()) return makeError(std::string("malformed JSON: ") + simdjson::error_message(doc.error()));
  return doc.value_unsafe();
}

}  // namespace

namespace {

// One form of the document from the parsed root; onMember decodes the
// members that form knows and leaves the others alone.
template <class Meta, class OnMember>
Result<Meta> decodeForm(element root, OnMember onMember) {
  Meta meta;
  if (root.is_null()) return meta;
  auto obj = root.get_object();
  if (obj.error()) return makeError("cannot decode the document: not an object");
  Decoder d;
  for (auto field : obj.value_unsafe()) {
    onMember(d, field.key, field.value, meta);
    if (d.failed()) return d.error();
  }
  return meta;
}

Result<PkgMeta> decodeFull(element root) {
  return decodeForm<PkgMeta>(root, [](Decoder& d, std::string_view k, element v, PkgMeta& meta) {
    if (k == "info")
      d.info(v, pkgInfoMembers, meta.Info);
    else if (k == "releases")
      d.releases(v, meta.Releases);
    else if (k == "urls")
      d.releaseList(v, "urls", meta.URLs);
    else if (k == "last_serial")
      d.int64(v, "last_serial", meta.LastSerial);
  });
}

Result<PkgMetaStripped> decodeStripped(element root) {
  return decodeForm<PkgMetaStripped>(root,
                                     [](Decoder& d, std::string_view k, element v, PkgMetaStripped& meta) {
                                       if (k == "info")
                                         d.info(v, pkgInfoStrippedMembers, meta.Info);
                                       else if (k == "releases")
                                         d.releases(v, meta.Releases);
                                     });
}

}  // namespace

Result<PkgMeta> decodePkgMeta(std::string_view body) {
  simdjson::dom::parser parser;
  auto root = parseDocument(parser, body);
  if (!root) return root.error();
  return decodeFull(*root);
}

Result<PkgMetaStripped> decodePkgMetaStripped(std::string_view body) {
  simdjson::dom::parser parser;
  auto root = parseDocument(parser, body);
  if (!root) return root.error();
  return decodeStripped(*root);
}

// The document is parsed (and validated) once for both forms.
Result<UpstreamMeta> decodeUpstreamMeta(std::string_view body) {
  simdjson::dom::parser parser;
  auto root = parseDocument(parser, body);
  if (!root) return root.error();
  UpstreamMeta out;
  if (auto full = decodeFull(*root)) {
    out.full = std::move(*full);
    return out;
  }
  auto reduced = decodeStripped(*root);
  if (!reduced) return reduced.error();
  out.stripped = true;
  out.reduced = std::move(*reduced);
  return out;
}

std::string UpstreamMeta::record() const {
  return stripped ? pkgInfoRecord(reduced.Info) : pkgInfoRecord(full.Info);
}

const std::map<std::string, std::vector<PkgReleaseInfoRef>>& UpstreamMeta::releases() const {
  return stripped ? reduced.Releases : full.Releases;
}

namespace {

// Reads exactly n digits at s[i...]; -1 when they are not there.
int digits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  i += n;
  return v;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<int64_t> parseRFC3339(std::string_view s) {
  auto bad = [&](const char* what) {
    return makeError("parsing time \"" + std::string(s) + "\": bad " + what);
  };
  size_t i = 0;
  int year = digits(s, i, 4);
  if (year < 0 || !expect(s, i, '-')) return bad("year");
  int month = digits(s, i, 2);
  if (month < 1 || month > 12 || !expect(s, i, '-')) return bad("month");
  int day = digits(s, i, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxDay = kDays[month - 1] + (month == 2 && leap(year));
  if (day < 1 || day > maxDay) return bad("day");
  if (!expect(s, i, 'T')) return bad("date and time separator");
  int hour = digits(s, i, 2);
  if (hour < 0 || hour > 23 || !expect(s, i, ':')) return bad("hour");
  int minute = digits(s, i, 2);
  if (minute < 0 || minute > 59 || !expect(s, i, ':')) return bad("minute");
  int second = digits(s, i, 2);
  if (second < 0 || second > 59) return bad("second");
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 9) return bad("fraction of a second");
  }
  int offset = 0;
  if (expect(s, i, 'Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh = digits(s, i, 2);
    if (oh < 0 || oh > 23 || !expect(s, i, ':')) return bad("zone");
    int om = digits(s, i, 2);
    if (om < 0 || om > 59) return bad("zone");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("zone");
  }
  if (i != s.size()) return bad("trailing text");
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t t = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // File times are kept with nanoseconds in 64 bits: about 292 years either
  // side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000;
  if (t > kLimit || t < -kLimit) return bad("year: out of range");
  return t;
}

}  // namespace tw
