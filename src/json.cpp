#include "json.h"

namespace tw {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (truncated, overlong, surrogate or beyond U+10FFFF).
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void jsonString(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  size_t written = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(written, upto - written)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* rep = nullptr;
      switch (c) {
        case '"': rep = "\\\""; break;
        case '\\': rep = "\\\\"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '\t': rep = "\\t"; break;
        case '\b': rep = "\\b"; break;
        case '\f': rep = "\\f"; break;
        case '<': rep = "\\u003c"; break;
        case '>': rep = "\\u003e"; break;
        case '&': rep = "\\u0026"; break;
        default: break;
      }
      if (rep || c < 0x20) {
        flush(i);
        if (rep) {
          out.append(rep);
        } else {
          out.append("\\u00");
          out += digits[c >> 4];
          out += digits[c & 15];
        }
        written = i + 1;
      }
      i++;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      written = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      written = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

std::string& JSONObject::key(std::string_view k) {
  out_ += first_ ? '{' : ',';
  first_ = false;
  jsonString(out_, k);
  out_ += ':';
  return out_;
}

void JSONObject::close() {
  if (first_) out_ += '{';
  out_ += '}';
}

void jsonReleaseInfo(std::string& out, const PkgReleaseInfo& rel) {
  JSONObject o(out);
  JSONObject digests(o.key("digests"));
  for (const auto& [algo, hex] : rel.Digests) digests.str(algo, hex);
  digests.close();
  o.str("filename", rel.Filename);
  o.str("version", rel.Version);
  o.str("upload_time_iso_8601", rel.UploadTimeISO8601);
  o.str("requires_python", rel.ReqPy);
  o.integer("size", rel.Size);
  o.boolean("has_sig", rel.HasSig);
  o.close();
}

}  // namespace tw
