#include "json_writer.h"

#include <cerrno>

#include "fdio.h"
#include "layout.h"
#include "log.h"
#include "settings.h"
#include "text.h"
#include "utf8.h"

namespace tw {

namespace {

size_t validUTF8At(std::string_view s, size_t i) {
  char32_t cp;
  return decodeUTF8(s, i, cp);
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
        case '"':
          rep = "\\\"";
          break;
        case '\\':
          rep = "\\\\";
          break;
        case '\n':
          rep = "\\n";
          break;
        case '\r':
          rep = "\\r";
          break;
        case '\t':
          rep = "\\t";
          break;
        case '\b':
          rep = "\\b";
          break;
        case '\f':
          rep = "\\f";
          break;
        case '<':
          rep = "\\u003c";
          break;
        case '>':
          rep = "\\u003e";
          break;
        case '&':
          rep = "\\u0026";
          break;
        default:
          break;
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
    size_t n = validUTF8At(s, i);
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

void jsonReleaseInfo(std::string& out, const PkgReleaseInfo& rel, std::string_view fileUrlBase) {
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
  o.str("packagetype", packageType(rel.Filename));
  o.str("url", std::string(fileUrlBase).append(urlQuote(rel.Filename, "/@")));
  o.boolean("yanked", rel.Yanked);
  if (rel.Yanked && !rel.YankedReason.empty())
    o.str("yanked_reason", rel.YankedReason);
  else
    o.key("yanked_reason").append("null");
  o.close();
}

}  // namespace tw
