#include "refresh.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "durable.h"
#include "fdio.h"
#include "hashes.h"
#include "htmlunescape.h"
#include "layout.h"
#include "log.h"
#include "pkgdir_answer.h"
#include "release.h"
#include "settings.h"
#include "upstream.h"
#include "upstreamjson.h"

namespace tw {
namespace {

using Clock = std::chrono::system_clock;

// The algorithms the JSON document gives digests for, in preference order.
constexpr std::array<std::string_view, 3> kJSONAlgos{"blake2b_256", "sha256", "sha512"};

// What the JSON document says of one release file. The views point into the
// decoded document, which outlives the refresh's page phase; the digests are
// checked hexadecimal, decoded only for the files the page links.
struct JSONFile {
  int64_t uploadTime = 0;
  int64_t size = 0;                                     // advertised; 0: unknown
  std::array<std::string_view, kJSONAlgos.size()> hex;  // empty: none
};

// Per-call state of one refresh, handed to every page line.
struct Refresh {
  ResponseWriter& w;
  Request& r;
  const std::string& filename;  // the file the client asked for, or empty
  std::string dir;              // the package directory
  std::string name;             // the package name as requested
  Clock::time_point start;
  // The upload-time and digest tables in one: a large document has tens of
  // thousands of files, and four tables of copied names and decoded digests
  // cost more than the rest of the refresh.
  std::unordered_map<std::string_view, JSONFile> jsonFiles;

  bool fail(std::string_view msg, int status) {
    httpError(w, msg, status);
    return false;
  }
  const std::string& addr() const { return r.remoteAddr; }
};

RE2* latin1Pattern(const char* pattern) {
  RE2::Options o;
  // Every byte a character: lines that are not valid UTF-8 must still match.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return new RE2(pattern, o);
}

const RE2& linkPattern() {
  static const RE2* re = latin1Pattern(R"re(^.*<a href="([^"]+)"[^>]*>(.+)</a>.*$)re");
  return *re;
}

const RE2& requiresPythonPattern() {
  static const RE2* re = latin1Pattern(R"re(data-requires-python="([^"]+)")re");
  return *re;
}

size_t digestLength(std::string_view algo) {
  if (algo == "md5") return 16;
  if (algo == "sha256" || algo == "blake2b_256") return 32;
  if (algo == "sha512") return 64;
  return 0;
}

int64_t wholeSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- upstream fetches of the JSON document and the page

// The whole body of a 200 answer; anything else has been answered and logged.
// label: "refresh-json" or "refresh"; readFailure: the answer to an unreadable
// body, empty for the error's own text.
// The body's memory is held against lease, which the caller keeps until it has
// parsed the body.
std::optional<std::string> fetchWhole(Refresh& c, const std::string& url, const char* label,
                                      std::string_view readFailure, BodyLease& lease) {
  UpstreamRequest req = agentedReq(url);
  req.maxBody = kMaxDocumentBytes;
  req.lease = &lease;
  auto resp = upstreamSend(req);
  if (!resp) {
    TW_LOG("error", c.addr(), label, c.name, resp.error());
    c.fail(resp.error().msg, 502);
    return std::nullopt;
  }
  std::unique_ptr<UpstreamResponse> body = std::move(*resp);
  if (body->status() != 200) {
    std::string statusText = body->statusText();
    body.reset();
    TW_LOG("error", c.addr(), label, c.name, "HTTP status:", statusText);
    c.fail("PyPI has non 200 status code", 502);
    return std::nullopt;
  }
  auto all = body->readAll();
  body.reset();
  if (!all) {
    TW_LOG("error", c.addr(), label, c.name, all.error());
    std::string_view answer = readFailure.empty() ? std::string_view(all.error().msg) : readFailure;
    for (std::string_view bound : {kOverBudget, kBodyTooLarge})
      if (all.error().msg.ends_with(bound)) answer = bound;
    c.fail(answer, 502);
    return std::nullopt;
  }
  return std::move(*all);
}

bool jsonPhase(Refresh& c, PkgName& pkg, UpstreamMeta& meta) {
  BodyLease lease;
  auto body =
      fetchWhole(c, settings().opts.pypiJSON + c.name + "/json", "refresh-json", "can not read body", lease);
  if (!body) return false;
  auto decoded = decodeUpstreamMeta(*body);
  body.reset();
  lease.release();
  if (!decoded) {
    TW_LOG("error", c.addr(), "refresh-json", c.name, "can not parse JSON:", decoded.error());
    return c.fail("can not parse metadata JSON", 502);
  }
  std::string record = decoded->record();
  if (!ensurePkgDir(c.w, c.r, pkg)) return false;
  // Rewritten only when it changed: its time is part of the package serial.
  std::string path = joinPath(c.dir, kMetadataFile);
  auto existing = readFile(path);
  if (!existing || *existing != record) {
    if (Status s = WriteFileSync(c.dir, path, record, c.start, settings().umask); !s) {
      TW_LOG("error", c.addr(), "refresh-json", path, s.error());
      return c.fail(s.error().msg, 500);
    }
    TW_LOG(c.addr(), "pypi", c.name + "/" + std::string(kMetadataFile), "touch");
  }
  meta = std::move(*decoded);
  return true;
}

bool isHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

// Fills the tables from the document's releases, which must stay alive (and
// unchanged) as long as the tables are used.
bool fillReleaseTables(Refresh& c, const std::map<std::string, std::vector<PkgReleaseInfoRef>>& releases) {
  size_t entries = 0;
  for (const auto& [version, files] : releases) entries += files.size();
  c.jsonFiles.reserve(entries);
  for (const auto& [version, files] : releases) {
    for (const auto& rel : files) {
      if (!rel || rel->Filename.empty() || rel->UploadTimeISO8601.empty()) continue;
      auto t = parseRFC3339(rel->UploadTimeISO8601);
      if (!t) {
        TW_LOG("error", c.addr(), "refresh-json", c.name, "can not parse upload_time:", t.error());
        return c.fail("can not parse metadata JSON", 502);
      }
      // A name in several entries keeps, per table, the value stored last.
      JSONFile& f = c.jsonFiles[rel->Filename];
      f.uploadTime = *t;
      f.size = rel->Size;
      for (size_t i = 0; i < kJSONAlgos.size(); ++i) {
        auto it = rel->Digests.find(std::string(kJSONAlgos[i]));
        if (it == rel->Digests.end() || it->second.empty()) continue;
        if (!isHex(it->second)) {
          Error e = hexDecode(it->second).error();  // the decoder's own text
          std::string what = "can not decode " + std::string(kJSONAlgos[i]) + " digest:";
          TW_LOG("error", c.addr(), "refresh-json", c.name, what, e);
          return c.fail("can not parse metadata JSON", 502);
        }
        f.hex[i] = it->second;
      }
    }
  }
  return true;
}

// ---- the release download

// Go's bufio.Writer shape: small writes gather in 4096 bytes, a large write
// into an empty buffer goes straight through.
class BufferedFile {
 public:
  explicit BufferedFile(TempFileHandle& f) : f_(f) {}

  Status write(std::string_view p) {
    while (p.size() > sizeof buf_ - n_) {
      if (n_ == 0) return f_.write(p);
      size_t k = sizeof buf_ - n_;
      std::memcpy(buf_ + n_, p.data(), k);
      n_ += k;
      p.remove_prefix(k);
      if (Status s = flush(); !s) return s;
    }
    std::memcpy(buf_ + n_, p.data(), p.size());
    n_ += p.size();
    return {};
  }

  Status flush() {
    if (n_ == 0) return {};
    Status s = f_.write(std::string_view(buf_, n_));
    n_ = 0;
    return s;
  }

 private:
  TempFileHandle& f_;
  char buf_[4096];
  size_t n_ = 0;
};

// Removes the temporary file unless it was renamed into place.
class TempRemover {
 public:
  explicit TempRemover(TempFileHandle& f) : f_(f) {}
  ~TempRemover() {
    if (armed_) (void)f_.remove();
  }
  TempRemover(const TempRemover&) = delete;
  TempRemover& operator=(const TempRemover&) = delete;
  void disarm() { armed_ = false; }

 private:
  TempFileHandle& f_;
  bool armed_ = true;
};

struct Link {
  std::string F;
  std::string P;
  std::string url;
  std::string A;  // digest algorithm
  std::string E;  // expected digest
  Clock::time_point T;
  bool timeKnown = false;
  int64_t size = 0;  // advertised by the JSON document; 0: unknown
};

// The body, in one pass, through the expected digest's hash, the file and the
// two recorded digests' hashes.
Status copyBody(UpstreamResponse& body, Hasher& hashA, BufferedFile& out, Hasher* extraB, Hasher* extraS) {
  static constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = body.read(buf.get(), kChunk);
    if (!n) return n.error();
    if (*n == 0) return out.flush();
    std::string_view chunk(buf.get(), *n);
    hashA.update(chunk);
    if (Status s = out.write(chunk); !s) return s;
    if (extraB) extraB->update(chunk);
    if (extraS) extraS->update(chunk);
  }
}

bool download(Refresh& c, const Link& l) {
  if (shuttingDown.load()) return c.fail("shutting down", 500);
  TW_LOG(c.addr(), "pypi", l.F, "download");
  UpstreamRequest req = agentedReq(l.url);
  req.identity = true;
  req.maxBody = l.size > 0 ? static_cast<uint64_t>(l.size) : 0;
  auto resp = upstreamSend(req);
  if (!resp) {
    TW_LOG("error", c.addr(), "pypi", l.F, "download", resp.error());
    return c.fail(resp.error().msg, 502);
  }
  UpstreamResponse& body = **resp;
  if (body.status() != 200) {
    TW_LOG("error", c.addr(), "pypi", l.F, "download", "HTTP status:", body.statusText());
    return c.fail("PyPI has non 200 status code", 502);
  }
  auto hashA = hasherByName(l.A);
  auto extraB = l.A != "blake2b_256" ? blake2b256New() : nullptr;
  auto extraS = l.A != "sha256" ? sha256New() : nullptr;

  auto tmpOr = TempFile(c.dir, settings().umask);
  if (!tmpOr) {
    TW_LOG("error", c.addr(), "pypi", l.F, tmpOr.error());
    return c.fail(tmpOr.error().msg, 500);
  }
  TempFileHandle& tmp = *tmpOr;
  TempRemover remover(tmp);
  auto localFailure = [&](const Error& e) {
    TW_LOG("error", c.addr(), "pypi", l.F, e);
    return c.fail(e.msg, 500);
  };

  BufferedFile out(tmp);
  if (Status s = copyBody(body, *hashA, out, extraB.get(), extraS.get()); !s) {
    if (!s.error().msg.ends_with(kBodyTooLarge)) return localFailure(s.error());
    TW_LOG("error", c.addr(), "pypi", l.F, "download", s.error());
    return c.fail(kBodyTooLarge, 502);
  }
  std::string got = hashA->digest();
  if (got != l.E) {
    TW_LOG(c.addr(), "pypi", l.F, "digest mismatch");
    return c.fail("digest mismatch", 502);
  }
  if (auto stored = readFile(digestFile(l.P, l.A)); stored && *stored != l.E) {
    TW_LOG("error", c.addr(), "pypi", l.F, "stored digest mismatch");
    return c.fail("stored digest mismatch", 500);
  }
  if (Status s = tmp.sync(); !s) return localFailure(s.error());
  if (Status s = tmp.close(); !s) return localFailure(s.error());
  if (Status s = tmp.setTimes(l.T); !s) return localFailure(s.error());
  if (Status s = tmp.rename(l.P); !s) return localFailure(s.error());
  remover.disarm();
  if (Status s = DirSync(c.dir); !s) return localFailure(s.error());

  const std::string blake = l.A == "blake2b_256" ? got : extraB->digest();
  const std::string sha = l.A == "sha256" ? got : extraS->digest();
  for (const auto& [algo, digest] : {std::pair{"blake2b_256", &blake}, std::pair{"sha256", &sha}}) {
    std::string side = digestFile(l.P, algo);
    if (Status s = WriteFileSync(c.dir, side, *digest, l.T, settings().umask); !s) {
      TW_LOG("error", c.addr(), "pypi", side, s.error());
      return c.fail(s.error().msg, 500);
    }
  }
  // Only the two digests computed from the stored bytes stay.
  for (size_t i = 2; i < digestAlgos.size(); ++i) ::unlink(digestFile(l.P, digestAlgos[i]).c_str());
  return true;
}

// ---- one page line

// Settles the expected digest from the JSON tables, else the link's fragment.
bool settleDigest(Refresh& c, const std::string& fragment, Link& l) {
  if (auto it = c.jsonFiles.find(l.F); it != c.jsonFiles.end()) {
    for (size_t i = 0; i < kJSONAlgos.size(); ++i) {
      if (it->second.hex[i].empty()) continue;
      auto raw = hexDecode(it->second.hex[i]);  // checked when the table was filled
      if (!raw) return c.fail(raw.error().msg, 502);
      l.A = kJSONAlgos[i];
      l.E = std::move(*raw);
      return true;
    }
  }
  if (fragment.empty()) {
    TW_LOG(c.addr(), "pypi", l.F, "no digest");
    return c.fail("no digest provided", 502);
  }
  std::string_view hex = fragment;
  size_t eq = fragment.find('=');
  if (eq == std::string::npos) {
    l.A = "md5";
  } else if (fragment.find('=', eq + 1) == std::string::npos) {
    l.A = fragment.substr(0, eq);
    hex = std::string_view(fragment).substr(eq + 1);
  } else {
    TW_LOG("error", c.addr(), "pypi", l.F, "invalid digest");
    return c.fail("invalid digest provided", 502);
  }
  auto raw = hexDecode(hex);
  if (!raw) {
    TW_LOG("error", c.addr(), "pypi", l.F, "invalid digest");
    return c.fail(raw.error().msg, 502);
  }
  size_t want = digestLength(l.A);
  if (want == 0) {
    TW_LOG("error", c.addr(), "pypi", l.F, "unknown digest", l.A);
    return c.fail("unknown digest algorithm", 502);
  }
  if (raw->size() != want) {
    TW_LOG("error", c.addr(), "pypi", l.F, "invalid digest length");
    return c.fail("invalid digest length", 502);
  }
  l.E = std::move(*raw);
  return true;
}

// A release file placed with another time gets the upload time.
bool syncReleaseTime(Refresh& c, const Link& l) {
  struct stat st;
  if (::stat(l.P.c_str(), &st) != 0 || st.st_mtim.tv_sec == wholeSeconds(l.T)) return true;
  TW_LOG(c.addr(), "pypi", l.F, "touch");
  if (Status s = setFileTimes(l.P, l.T); !s) {
    TW_LOG("error", c.addr(), "pypi", l.F, s.error());
    return c.fail(s.error().msg, 500);
  }
  return true;
}

bool syncRequirement(Refresh& c, const Link& l, const std::string& reqPy) {
  std::string path = reqPyFile(l.P);
  if (auto cur = readFile(path); cur && *cur == reqPy) return true;
  if (Status s = WriteFileSync(c.dir, path, reqPy, l.T, settings().umask); !s) {
    TW_LOG("error", c.addr(), "pypi", path, s.error());
    return c.fail(s.error().msg, 500);
  }
  return true;
}

bool syncDigestSideFile(Refresh& c, const Link& l) {
  std::string side = digestFile(l.P, l.A);
  struct stat st;
  if (::stat(side.c_str(), &st) == 0) {
    if (!l.timeKnown || st.st_mtim.tv_sec == wholeSeconds(l.T)) return true;
  } else if (errno != ENOENT) {
    Error e = sysError("stat", side);
    TW_LOG("error", c.addr(), "pypi", side, e);
    return c.fail(e.msg, 500);
  }
  TW_LOG(c.addr(), "pypi", l.F, "touch");
  if (Status s = WriteFileSync(c.dir, side, l.E, l.T, settings().umask); !s) {
    TW_LOG("error", c.addr(), "pypi", side, s.error());
    return c.fail(s.error().msg, 500);
  }
  return true;
}

bool refreshLine(Refresh& c, std::string_view line) {
  re2::StringPiece href, anchor;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), linkPattern(), &href, &anchor))
    return true;
  Link l;
  l.F = std::string(anchor.data(), anchor.size());
  if (l.F.find('/') != std::string::npos || l.F == "." || l.F == "..") return true;
  std::string target(href.data(), href.size());
  auto parsed = parseLinkTarget(target);
  if (!parsed) {
    TW_LOG("error", c.addr(), "refresh", target, parsed.error());
    return c.fail(parsed.error().msg, 502);
  }
  std::string reqPy;
  re2::StringPiece rq;
  if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), requiresPythonPattern(), &rq))
    reqPy = htmlUnescape(std::string_view(rq.data(), rq.size()));
  if (!settleDigest(c, parsed->fragment, l)) return false;
  l.url = std::move(parsed->url);
  if (auto it = c.jsonFiles.find(l.F); it != c.jsonFiles.end()) {
    l.T = Clock::time_point(std::chrono::seconds(it->second.uploadTime));
    l.timeKnown = true;
    l.size = it->second.size;
  } else {
    l.T = c.start;
  }
  l.P = joinPath(c.dir, l.F);

  bool haveDigest = true;
  if (l.F == c.filename) {
    if (!download(c, l)) return false;
    haveDigest = false;  // the download wrote the computed side files
  }
  if (l.timeKnown && !syncReleaseTime(c, l)) return false;
  if (!reqPy.empty() && !syncRequirement(c, l, reqPy)) return false;
  if (haveDigest && !syncDigestSideFile(c, l)) return false;
  return true;
}

bool pagePhase(Refresh& c, PkgName& pkg) {
  BodyLease lease;  // until the last line has been read
  auto body = fetchWhole(c, settings().opts.pypi + c.name + "/", "refresh", "", lease);
  if (!body) return false;
  if (!ensurePkgDir(c.w, c.r, pkg)) return false;
  std::string_view page = *body;
  for (;;) {
    size_t nl = page.find('\n');
    if (!refreshLine(c, page.substr(0, nl))) return false;
    if (nl == std::string_view::npos) return true;
    page.remove_prefix(nl + 1);
  }
}

}  // namespace

bool refreshDir(ResponseWriter& w, Request& r, PkgName& pkg, const std::string& filename) {
  std::string dir = rootPkgDir(pkg);
  struct stat st;
  // Private packages are never refreshed, whatever kind of entry marks them.
  if (::stat(joinPath(dir, kInternalMarker).c_str(), &st) == 0) return true;

  UpstreamMeta meta;  // the tables of c point into it
  Refresh c{w, r, filename, dir, pkg.n, Clock::now(), {}};
  if (!settings().opts.pypiJSON.empty()) {
    if (!jsonPhase(c, pkg, meta)) return false;
    if (!fillReleaseTables(c, meta.releases())) return false;
  }
  return pagePhase(c, pkg);
}

}  // namespace tw
