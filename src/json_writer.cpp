/*
 * Appends JSON text straight to a string the caller owns, without building a tree first.
 * JSONObject remembers just whether a member was written, which decides between "{" and ",";
 * nested objects share the same string, so an inner one must be closed before the outer one
 * continues. Keys and string values pass through jsonString, which does the escaping.
 */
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

// Gives the byte length of the character at i; jsonString takes 0 as invalid UTF-8.
size_t validUTF8At(std::string_view s, size_t i) {
  char32_t cp;
  return decodeUTF8(s, i, cp);
}

// The escape of an ASCII character that may not stand as itself, else null.
// "<", ">" and "&" are escaped so that a document is safe inside HTML.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return nullptr;
  }
}

void appendControlEscape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out.append("\\u00");
  out += digits[c >> 4];
  out += digits[c & 15];
}

// U+2028 and U+2029 break JavaScript string literals.
bool isLineOrParagraphSeparator(std::string_view s, size_t i, size_t n) {
  // The two characters are the bytes E2 80 A8 and E2 80 A9; masking the lowest bit of the third
  // matches both. Testing n first keeps the reads of s[i + 1] and s[i + 2] inside the string.
  return n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

}  // namespace

void jsonString(std::string& out, std::string_view s) {
  out += '"';
  // Everything before written is already in out, so plain stretches are copied in one go. For a<b,
  // the "<" at 1 flushes "a", adds its escape and sets written to 2; the last flush copies "b".
  size_t written = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(written, upto - written)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* rep = asciiEscape(c);
      if (rep || c < 0x20) {
        flush(i);
        if (rep)
          out.append(rep);
        else
          appendControlEscape(out, c);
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
    if (isLineOrParagraphSeparator(s, i, n)) {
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
  // The first key writes the opening brace, so an object without members needs it here to come out
  // as {}.
  if (first_) out_ += '{';
  out_ += '}';
}

void jsonReleaseInfo(std::string& out, const PkgReleaseInfo& rel, std::string_view fileUrlBase) {
  JSONObject o(out);
  JSONObject digests(o.key("digests"));
  for (const auto& [algo, hex] : rel.Digests) digests.str(algo, hex);
  // Must come before the next o member, or that member would land inside digests.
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
  // The reason is null both for a release that is not yanked and for one yanked without a reason,
  // so readers must look at "yanked" to tell them apart.
  if (rel.Yanked && !rel.YankedReason.empty())
    o.str("yanked_reason", rel.YankedReason);
  else
    o.key("yanked_reason").append("null");
  o.close();
}

}  // namespace tw
