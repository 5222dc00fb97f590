#include "multipart.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "text.h"

namespace tw::multipart {
namespace {

constexpr size_t kMaxBoundary = 256;  // RFC 2046 says 70; a little slack costs nothing
constexpr size_t kMaxPadding = 256;   // blanks allowed between a boundary and its line end
constexpr size_t kBufSize = 256 * 1024;
constexpr size_t kMaxEpilogue = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Header text: blanks either side, and a CR left at the end of a line.
std::string_view trim(std::string_view s) { return trimChars(s, " \t", " \t\r"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// A quoted-string starting at s[0] == '"'. A backslash escapes only '"' and
// '\', so Windows paths sent without escaping keep their separators.
Result<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) c = s[++i];
    out += c;
  }
  return makeError("unterminated quoted string");
}

// "; name=value" pairs after a media type or disposition type; names lower-cased.
Result<Params> parseParams(std::string_view s) {
  Params out;
  for (;;) {
    s = trim(s);
    if (s.empty()) return out;
    if (s.front() != ';') return makeError("expected ';' before parameter");
    s.remove_prefix(1);
    s = trim(s);
    if (s.empty()) return out;  // a trailing ';' is common enough to accept
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return makeError("parameter without '='");
    std::string name = lower(trim(s.substr(0, eq)));
    if (name.empty()) return makeError("parameter without name");
    s.remove_prefix(eq + 1);
    s = trim(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = takeQuoted(s);
      if (!q) return q.error();
      value = std::move(*q);
    } else {
      size_t end = s.find(';');
      value = std::string(trim(s.substr(0, end)));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

const std::string* findParam(const Params& ps, std::string_view name) {
  for (const auto& p : ps)
    if (p.first == name) return &p.second;
  return nullptr;
}

// Splits "type; params" into a lower-cased type and its parameters.
Result<std::pair<std::string, Params>> splitTypeAndParams(std::string_view v) {
  size_t semi = v.find(';');
  std::string type = lower(trim(v.substr(0, semi)));
  auto ps = parseParams(semi == std::string_view::npos ? std::string_view{} : v.substr(semi));
  if (!ps) return ps.error();
  return std::make_pair(std::move(type), std::move(*ps));
}

struct Header {
  std::string name;  // lower case
  std::string value;
};

enum class Delim { Next, Close };

class Parser {
 public:
  Parser(BodyReader& body, std::string_view boundary, Form& form, FileSink& sink, const Limits& limits)
      : body_(body),
        form_(form),
        sink_(sink),
        limits_(limits),
        delim_("\r\n--" + std::string(boundary)),
        buf_(std::max(kBufSize, limits.maxHeaderLine + delim_.size() + kMaxPadding + 16)) {
    // A virtual line end in front lets the first boundary match like every other.
    buf_[0] = '\r';
    buf_[1] = '\n';
    end_ = 2;
  }

  Status run() {
    auto d = scanTo([](std::string_view) { return Status{}; }, "multipart body without boundary");
    if (!d) return d.error();
    while (*d == Delim::Next) {
      auto hs = readHeaders();
      if (!hs) return hs.error();
      d = readPart(*hs);
      if (!d) return d.error();
    }
    drainEpilogue();
    return {};
  }

 private:
  // Reads more of the body behind what is buffered; eof_ once it has ended.
  Status fill() {
    if (start_ > 0 && buf_.size() - end_ < buf_.size() / 4) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = body_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return n.error();
    if (*n == 0) eof_ = true;
    end_ += *n;
    return {};
  }

  enum class Match { Next, Close, NotDelim, NeedMore };

  // What follows a delimiter candidate whose last byte is before `after`;
  // `consumed` is set to the end of the delimiter line.
  Match classify(size_t after, size_t& consumed) const {
    if (end_ - after < 2) return Match::NeedMore;
    if (buf_[after] == '-' && buf_[after + 1] == '-') {
      consumed = after + 2;
      return Match::Close;
    }
    size_t p = after;
    while (p < end_ && isBlank(buf_[p])) {
      if (++p - after > kMaxPadding) return Match::NotDelim;
    }
    if (p == end_) return Match::NeedMore;
    if (buf_[p] == '\n') {
      consumed = p + 1;
      return Match::Next;
    }
    if (buf_[p] != '\r') return Match::NotDelim;
    if (p + 1 == end_) return Match::NeedMore;
    if (buf_[p + 1] != '\n') return Match::NotDelim;
    consumed = p + 2;
    return Match::Next;
  }

  // Hands every byte before the next delimiter to emit and consumes the
  // delimiter with its line end.
  template <class Emit>
  Result<Delim> scanTo(Emit&& emit, std::string_view eofMsg) {
    const size_t dlen = delim_.size();
    size_t from = start_;
    for (;;) {
      const char* hit =
          static_cast<const char*>(memmem(buf_.data() + from, end_ - from, delim_.data(), dlen));
      if (hit != nullptr) {
        size_t i = static_cast<size_t>(hit - buf_.data());
        size_t consumed = 0;
        Match m = classify(i + dlen, consumed);
        if (m == Match::NotDelim) {
          from = i + 1;
          continue;
        }
        if (auto st = emitRange(emit, i); !st) return st.error();
        if (m == Match::NeedMore) {
          if (eof_) return makeError(std::string(eofMsg));
          if (auto st = fill(); !st) return st.error();
          from = start_;
          continue;
        }
        start_ = consumed;
        return m == Match::Close ? Delim::Close : Delim::Next;
      }
      // A delimiter may begin in the last dlen-1 bytes: keep them.
      size_t keep = std::max({from, start_, end_ >= dlen - 1 ? end_ - (dlen - 1) : size_t{0}});
      if (auto st = emitRange(emit, keep); !st) return st.error();
      if (eof_) return makeError(std::string(eofMsg));
      if (auto st = fill(); !st) return st.error();
      from = start_;
    }
  }

  template <class Emit>
  Status emitRange(Emit& emit, size_t upTo) {
    if (upTo <= start_) return {};
    std::string_view bytes(buf_.data() + start_, upTo - start_);
    start_ = upTo;
    return emit(bytes);
  }

  Result<std::string> readLine(size_t& total) {
    for (;;) {
      const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.data() + start_)) + 1;
        if (len > limits_.maxHeaderLine) return makeError("part header line too long");
        total += len;
        if (total > limits_.maxHeaderBytes) return makeError("part headers too large");
        std::string line(buf_.data() + start_, len - 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ += len;
        return line;
      }
      if (end_ - start_ >= limits_.maxHeaderLine) return makeError("part header line too long");
      if (eof_) return makeError("part headers without end");
      if (auto st = fill(); !st) return st.error();
    }
  }

  Result<std::vector<Header>> readHeaders() {
    std::vector<Header> hs;
    size_t total = 0;
    for (;;) {
      auto line = readLine(total);
      if (!line) return line.error();
      if (line->empty()) return hs;
      if (isBlank(line->front())) {  // folded continuation of the previous field
        if (hs.empty()) return makeError("part header continuation without a field");
        hs.back().value += ' ';
        hs.back().value += trim(*line);
        continue;
      }
      size_t colon = line->find(':');
      if (colon == std::string::npos || trim(std::string_view(*line).substr(0, colon)).empty())
        return makeError("malformed part header line");
      hs.push_back({lower(trim(std::string_view(*line).substr(0, colon))),
                    std::string(trim(std::string_view(*line).substr(colon + 1)))});
    }
  }

  // The part's form-data name and file name; an empty name means "skip it".
  Result<PartInfo> partInfo(const std::vector<Header>& hs, bool& isFile) {
    PartInfo info;
    isFile = false;
    bool haveDisposition = false;
    for (const auto& h : hs) {
      if (h.name == "content-type" && info.contentType.empty()) info.contentType = h.value;
      if (h.name != "content-disposition" || haveDisposition) continue;
      auto tp = splitTypeAndParams(h.value);
      if (!tp) return makeError("malformed Content-Disposition: " + tp.error().msg);
      if (tp->first != "form-data") continue;
      haveDisposition = true;
      if (const auto* n = findParam(tp->second, "name")) info.name = *n;
      const auto* fn = findParam(tp->second, "filename");
      if (fn != nullptr && !fn->empty()) {
        if (fn->find('\0') != std::string::npos) return makeError("file name contains NUL");
        info.filename = baseFileName(*fn);
        if (info.filename.empty()) return makeError("file name without a last path element");
        isFile = true;
      }
    }
    return info;
  }

  Status charge(size_t n) {
    form_.fieldBytes += n;
    if (form_.fieldBytes > limits_.maxFieldBytes)
      return makeError("form fields exceed " + std::to_string(limits_.maxFieldBytes) + " bytes");
    return {};
  }

  Result<Delim> readPart(const std::vector<Header>& hs) {
    static constexpr std::string_view kTruncated =
        "multipart body ends inside a part: missing final boundary";
    bool isFile = false;
    auto info = partInfo(hs, isFile);
    if (!info) return info.error();
    if (info->name.empty()) return scanTo([](std::string_view) { return Status{}; }, kTruncated);
    if (isFile) {
      sink_.begin(*info);
      auto d = scanTo(
          [this](std::string_view b) {
            sink_.data(b);
            return Status{};
          },
          kTruncated);
      if (d) sink_.end();
      return d;
    }
    if (auto st = charge(info->name.size() + limits_.fieldOverhead); !st) return st.error();
    std::string value;
    auto d = scanTo(
        [&](std::string_view b) {
          if (auto st = charge(b.size()); !st) return st;
          value.append(b);
          return Status{};
        },
        kTruncated);
    if (d) form_.fields[info->name].push_back(std::move(value));
    return d;
  }

  // Whatever follows the final boundary is read and dropped, so a kept-alive
  // connection stays in step; a huge epilogue is left to the transport.
  void drainEpilogue() {
    size_t drained = end_ - start_;
    while (!eof_ && drained < kMaxEpilogue) {
      start_ = end_ = 0;
      if (!fill()) return;
      drained += end_;
    }
  }

  BodyReader& body_;
  Form& form_;
  FileSink& sink_;
  const Limits& limits_;
  std::string delim_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

const std::vector<std::string>& Form::values(std::string_view name) const {
  static const std::vector<std::string> none;
  auto it = fields.find(name);
  return it == fields.end() ? none : it->second;
}

Result<std::string> boundaryFromContentType(std::string_view contentType) {
  auto tp = splitTypeAndParams(contentType);
  if (!tp) return makeError("malformed Content-Type: " + tp.error().msg);
  if (tp->first != "multipart/form-data") return makeError("Content-Type is not multipart/form-data");
  const auto* b = findParam(tp->second, "boundary");
  if (b == nullptr || b->empty()) return makeError("no multipart boundary in Content-Type");
  if (b->size() > kMaxBoundary) return makeError("multipart boundary too long");
  if (b->find_first_of("\r\n") != std::string::npos)
    return makeError("multipart boundary contains a line end");
  return *b;
}

std::string baseFileName(std::string_view declared) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (!declared.empty() && isSep(declared.back())) declared.remove_suffix(1);
  auto it = std::find_if(declared.rbegin(), declared.rend(), isSep);
  return std::string(it.base(), declared.end());
}

Status parseForm(BodyReader& body, std::string_view boundary, Form& form, FileSink& sink,
                 const Limits& limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) return makeError("invalid multipart boundary");
  return Parser(body, boundary, form, sink, limits).run();
}

}  // namespace tw::multipart
