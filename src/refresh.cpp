#include "refresh.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "download.h"
#include "durable.h"
#include "fdio.h"
#include "hashes.h"
#include "htmlunescape.h"
#include "layout.h"
#include "log.h"
#include "refresh_failure.h"
#include "release.h"
#include "settings.h"
#include "upstream.h"
#include "upstreamjson.h"

namespace tw {
namespace {

using Clock = std::chrono::system_clock;

// The algorithms the JSON document gives digests for, in preference order.
constexpr std::array<std::string_view, 3> kJSONAlgos{"blake2b_256", "sha256", "sha512"};
constexpr size_t kJSONSha256 = 1;

// What the JSON document says of one release file. The views point into the
// decoded document, which outlives the refresh's page phase; the digests are
// checked hexadecimal, decoded only for the files the page links.
struct JSONFile {
  int64_t uploadTime = 0;
  int64_t size = 0;                                     // advertised; 0: unknown
  std::array<std::string_view, kJSONAlgos.size()> hex;  // empty: none
  bool yanked = false;
  std::string_view yankedReason;
};

// What a page line says of its release beyond the link: PEP 592's yank and
// PEP 658's core metadata, and the SHA-256 digest clients can read.
struct LineMarks {
  std::optional<std::string> yankReason;  // nullopt: not yanked
  std::string sha256;                     // raw; empty: none advertised
  std::string metadataSha256;             // raw; empty: none advertised
};

// Per-call state of one refresh, handed to every page line.
struct Refresh {
  const std::string& addr;      // the client's address, in every log line
  PkgName& pkg;                 // the package, for its directory
  const std::string& filename;  // the file the client asked for, or empty
  std::string dir;              // the package directory
  std::string name;             // the package name as requested
  Clock::time_point start;
  // The upload-time and digest tables in one: a large document has tens of
  // thousands of files, and four tables of copied names and decoded digests
  // cost more than the rest of the refresh.
  std::unordered_map<std::string_view, JSONFile> jsonFiles;
  // The files this page's earlier lines settled: a later link to one of them
  // must not undo what was stored for the first.
  std::unordered_set<std::string> settled;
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

// data-yanked="REASON", data-yanked="" and a bare data-yanked all yank.
const RE2& yankedPattern() {
  static const RE2* re = latin1Pattern(R"re(\sdata-yanked(?:="([^"]*)"|[\s/>]))re");
  return *re;
}

// PEP 714's name first; PEP 658's older one from pages that only have it.
const RE2& coreMetadataPattern() {
  static const RE2* re = latin1Pattern(R"re(\sdata-core-metadata="([^"]*)")re");
  return *re;
}

const RE2& distInfoMetadataPattern() {
  static const RE2* re = latin1Pattern(R"re(\sdata-dist-info-metadata="([^"]*)")re");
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

// The package directory, made when missing, with the store's log lines.
Failed ensurePkgDir(Refresh& c) {
  PkgDirStatus made = mkdirForPkg(c.dir, c.pkg);
  if (!made.ok())
    return TW_REFRESH_FAILURE(500, made.error.text(), "error", c.addr, made.failedStep, c.pkg, made.error);
  if (made.created) TW_LOG(c.addr, "mkdir", c.pkg);
  return std::nullopt;
}

// Whether upstream may have a file stored under name; a name that cannot be
// a release file is skipped, since it could overwrite the package's own files.
bool isStorableName(Refresh& c, std::string_view name) {
  std::string fault = releaseNameFault(name);
  if (fault.empty()) return true;
  TW_LOG(c.addr, "refresh", c.name, "skipped:", fault);
  return false;
}

// ---- upstream fetches of the JSON document and the page

// What upstream's "not found" of a document means: the first document asked
// for decides whether upstream knows the package at all.
enum class NotFound { unknownPackage, upstreamFault };

// Upstream does not know the package: the client gets our own 404, which
// clients do not retry as they retry a 502.
bool isNotFound(int status) { return status == 404 || status == 410; }

// The whole body of a 200 answer into body. label: "refresh-json" or
// "refresh"; readFailure: the answer to an unreadable body, empty for the
// error's own text. The body's memory is held against lease, which the
// caller keeps until it has parsed the body.
Failed fetchWhole(Refresh& c, const std::string& url, const char* label, std::string_view readFailure,
                  NotFound notFound, BodyLease& lease, std::string& body) {
  UpstreamRequest req = agentedReq(url);
  req.maxBody = kMaxDocumentBytes;
  req.lease = &lease;
  auto resp = upstreamSend(req);
  if (!resp) return TW_REFRESH_FAILURE(502, resp.error().msg, "error", c.addr, label, c.name, resp.error());
  std::unique_ptr<UpstreamResponse> answer = std::move(*resp);
  if (answer->status() != 200) {
    std::string statusText = answer->statusText();
    if (notFound == NotFound::unknownPackage && isNotFound(answer->status()))
      return TW_REFRESH_FAILURE(404, "404 page not found", "error", c.addr, label, c.name,
                                "HTTP status:", statusText);
    answer.reset();
    return TW_REFRESH_FAILURE(502, "PyPI has non 200 status code", "error", c.addr, label, c.name,
                              "HTTP status:", statusText);
  }
  auto all = answer->readAll();
  answer.reset();
  if (!all) {
    std::string text = readFailure.empty() ? all.error().msg : std::string(readFailure);
    for (std::string_view bound : {kOverBudget, kBodyTooLarge})
      if (all.error().msg.ends_with(bound)) text = bound;
    return TW_REFRESH_FAILURE(502, text, "error", c.addr, label, c.name, all.error());
  }
  body = std::move(*all);
  return std::nullopt;
}

// Rewritten only when it changed: its time is part of the package serial.
Failed writeMetadataRecord(Refresh& c, const std::string& record) {
  std::string path = joinPath(c.dir, kMetadataFile);
  if (auto existing = readFile(path); existing && *existing == record) return std::nullopt;
  if (Status s = WriteFileSync(c.dir, path, record, c.start, settings().umask); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "refresh-json", path, s.error());
  TW_LOG(c.addr, "pypi", c.name + "/" + std::string(kMetadataFile), "touch");
  return std::nullopt;
}

Failed jsonPhase(Refresh& c, UpstreamMeta& meta) {
  std::string body;
  BodyLease lease;
  const std::string url = settings().opts.pypiJSON + c.name + "/json";
  if (Failed f =
          fetchWhole(c, url, "refresh-json", "can not read body", NotFound::unknownPackage, lease, body))
    return f;
  auto decoded = decodeUpstreamMeta(body);
  body = std::string();
  lease.release();
  if (!decoded)
    return TW_REFRESH_FAILURE(502, "can not parse metadata JSON", "error", c.addr, "refresh-json", c.name,
                              "can not parse JSON:", decoded.error());
  if (Failed f = ensurePkgDir(c)) return f;
  if (Failed f = writeMetadataRecord(c, decoded->record())) return f;
  meta = std::move(*decoded);
  return std::nullopt;
}

bool isHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

RefreshFailure badDocument(Refresh& c, std::string_view what, const Error& e) {
  return TW_REFRESH_FAILURE(502, "can not parse metadata JSON", "error", c.addr, "refresh-json", c.name, what,
                            e);
}

// One entry's upload time and digests into the tables; a name in several
// entries keeps, per table, the value stored last.
Failed fillReleaseEntry(Refresh& c, const PkgReleaseInfo& rel) {
  auto t = parseRFC3339(rel.UploadTimeISO8601);
  if (!t) return badDocument(c, "can not parse upload_time:", t.error());
  JSONFile& f = c.jsonFiles[rel.Filename];
  f.uploadTime = *t;
  f.size = rel.Size;
  f.yanked = rel.Yanked;
  f.yankedReason = rel.YankedReason;
  for (size_t i = 0; i < kJSONAlgos.size(); ++i) {
    auto it = rel.Digests.find(std::string(kJSONAlgos[i]));
    if (it == rel.Digests.end() || it->second.empty()) continue;
    if (!isHex(it->second)) {
      Error e = hexDecode(it->second).error();  // the decoder's own text
      return badDocument(c, "can not decode " + std::string(kJSONAlgos[i]) + " digest:", e);
    }
    f.hex[i] = it->second;
  }
  return std::nullopt;
}

// Fills the tables from the document's releases, which must stay alive (and
// unchanged) as long as the tables are used.
Failed fillReleaseTables(Refresh& c, const std::map<std::string, std::vector<PkgReleaseInfoRef>>& releases) {
  size_t entries = 0;
  for (const auto& [version, files] : releases) entries += files.size();
  c.jsonFiles.reserve(entries);
  for (const auto& [version, files] : releases) {
    for (const auto& rel : files) {
      if (!rel || rel->Filename.empty() || rel->UploadTimeISO8601.empty()) continue;
      if (!isStorableName(c, rel->Filename)) continue;
      if (Failed f = fillReleaseEntry(c, *rel)) return f;
    }
  }
  return std::nullopt;
}

// ---- one page line

// The expected digest from a link's fragment: "ALGO=HEX", or bare hex for MD5.
Failed digestFromFragment(Refresh& c, const std::string& fragment, Link& l) {
  if (fragment.empty())
    return TW_REFRESH_FAILURE(502, "no digest provided", c.addr, "pypi", l.file, "no digest");
  std::string_view hex = fragment;
  size_t eq = fragment.find('=');
  if (eq == std::string::npos) {
    l.algo = "md5";
  } else if (fragment.find('=', eq + 1) == std::string::npos) {
    l.algo = fragment.substr(0, eq);
    hex = std::string_view(fragment).substr(eq + 1);
  } else {
    return TW_REFRESH_FAILURE(502, "invalid digest provided", "error", c.addr, "pypi", l.file,
                              "invalid digest");
  }
  auto raw = hexDecode(hex);
  if (!raw)
    return TW_REFRESH_FAILURE(502, raw.error().msg, "error", c.addr, "pypi", l.file, "invalid digest");
  size_t want = digestLength(l.algo);
  if (want == 0)
    return TW_REFRESH_FAILURE(502, "unknown digest algorithm", "error", c.addr, "pypi", l.file,
                              "unknown digest", l.algo);
  if (raw->size() != want)
    return TW_REFRESH_FAILURE(502, "invalid digest length", "error", c.addr, "pypi", l.file,
                              "invalid digest length");
  l.digest = std::move(*raw);
  return std::nullopt;
}

// Settles the expected digest from the JSON tables, else the link's fragment.
Failed settleDigest(Refresh& c, const std::string& fragment, Link& l) {
  if (auto it = c.jsonFiles.find(l.file); it != c.jsonFiles.end()) {
    for (size_t i = 0; i < kJSONAlgos.size(); ++i) {
      if (it->second.hex[i].empty()) continue;
      auto raw = hexDecode(it->second.hex[i]);  // checked when the table was filled
      if (!raw) return RefreshFailure{502, raw.error().msg, "", TW_HERE};
      l.algo = kJSONAlgos[i];
      l.digest = std::move(*raw);
      return std::nullopt;
    }
  }
  return digestFromFragment(c, fragment, l);
}

// A release file placed with another time gets the upload time.
Failed syncReleaseTime(Refresh& c, const Link& l) {
  struct stat st;
  if (::stat(l.path.c_str(), &st) != 0 || st.st_mtim.tv_sec == wholeSeconds(l.time)) return std::nullopt;
  TW_LOG(c.addr, "pypi", l.file, "touch");
  if (Status s = setFileTimes(l.path, l.time); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "pypi", l.file, s.error());
  return std::nullopt;
}

Failed syncRequirement(Refresh& c, const Link& l, const std::string& reqPy) {
  std::string path = reqPyFile(l.path);
  if (auto cur = readFile(path); cur && *cur == reqPy) return std::nullopt;
  if (Status s = WriteFileSync(c.dir, path, reqPy, l.time, settings().umask); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "pypi", path, s.error());
  return std::nullopt;
}

// FILE "." ALGO: written when missing, rewritten when the upload time is
// known and the side file's time drifted from it.
Failed syncDigestSideFile(Refresh& c, const Link& l, std::string_view algo, const std::string& digest) {
  std::string side = digestFile(l.path, algo);
  struct stat st;
  if (::stat(side.c_str(), &st) == 0) {
    if (!l.timeKnown || st.st_mtim.tv_sec == wholeSeconds(l.time)) return std::nullopt;
  } else if (errno != ENOENT) {
    Error e = sysError("stat", side);
    return TW_REFRESH_FAILURE(500, e.msg, "error", c.addr, "pypi", side, e);
  }
  TW_LOG(c.addr, "pypi", l.file, "touch");
  if (Status s = WriteFileSync(c.dir, side, digest, l.time, settings().umask); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "pypi", side, s.error());
  return std::nullopt;
}

// A side file holding exactly bytes, durably; rewritten only when it differs.
Failed syncSideFile(Refresh& c, const Link& l, const std::string& path, std::string_view bytes) {
  if (auto cur = readFile(path); cur && *cur == bytes) return std::nullopt;
  if (Status s = WriteFileSync(c.dir, path, bytes, l.time, settings().umask); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "pypi", path, s.error());
  return std::nullopt;
}

// A side file that no longer holds, gone durably.
Failed removeSideFile(Refresh& c, const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    if (Status s = DirSync(c.dir); !s)
      return TW_REFRESH_FAILURE(500, s.error().msg, "error", c.addr, "pypi", path, s.error());
    return std::nullopt;
  }
  if (errno == ENOENT) return std::nullopt;
  Error e = sysError("unlink", path);
  return TW_REFRESH_FAILURE(500, e.msg, "error", c.addr, "pypi", path, e);
}

bool onDisk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The yank follows upstream: kept with its reason, removed on an un-yank.
Failed syncYank(Refresh& c, const Link& l, const LineMarks& m) {
  std::string path = yankedFile(l.path);
  if (!m.yankReason) return removeSideFile(c, path);
  return syncSideFile(c, l, path, *m.yankReason);
}

// The advertised size stands in for the file's own until it is fetched.
Failed syncAdvertisedSize(Refresh& c, const Link& l) {
  if (l.size <= 0 || onDisk(l.path)) return std::nullopt;
  return syncSideFile(c, l, sizeFile(l.path), std::to_string(l.size));
}

// The advertised digest of the core metadata, until the metadata itself is
// stored with the digests of its own bytes.
Failed syncCoreMetadataDigest(Refresh& c, const Link& l, const LineMarks& m) {
  if (m.metadataSha256.empty()) return std::nullopt;
  std::string metadata = coreMetadataFile(l.path);
  if (onDisk(metadata)) return std::nullopt;
  return syncSideFile(c, l, digestFile(metadata, "sha256"), m.metadataSha256);
}

// The requested core metadata of the link's wheel, verified against the
// advertised digest; without one there is nothing to fetch it against.
Failed fetchRequestedCoreMetadata(Refresh& c, const Link& l, const LineMarks& m) {
  std::string metadata = coreMetadataFile(l.path);
  if (onDisk(metadata)) return std::nullopt;
  std::string expected = m.metadataSha256;
  if (expected.empty())
    if (auto stored = readFile(digestFile(metadata, "sha256"))) expected = std::move(*stored);
  if (expected.empty()) return std::nullopt;
  return downloadCoreMetadata(l, expected, c.dir, c.addr);
}

// The link's time and place: the upload time when the document knows the file.
void settleTime(Refresh& c, Link& l) {
  if (auto it = c.jsonFiles.find(l.file); it != c.jsonFiles.end()) {
    l.time = Clock::time_point(std::chrono::seconds(it->second.uploadTime));
    l.timeKnown = true;
    l.size = it->second.size;
  } else {
    l.time = c.start;
  }
  l.path = joinPath(c.dir, l.file);
}

// Downloads the requested file, then brings the link's side files up to date.
Failed syncLink(Refresh& c, const Link& l, const std::string& reqPy, const LineMarks& m) {
  bool haveDigest = true;
  if (l.file == c.filename) {
    if (Failed f = downloadRelease(l, c.dir, c.addr)) return f;
    haveDigest = false;  // the download wrote the computed side files
  }
  if (l.timeKnown)
    if (Failed f = syncReleaseTime(c, l)) return f;
  if (!reqPy.empty())
    if (Failed f = syncRequirement(c, l, reqPy)) return f;
  if (Failed f = syncYank(c, l, m)) return f;
  if (Failed f = syncAdvertisedSize(c, l)) return f;
  if (Failed f = syncCoreMetadataDigest(c, l, m)) return f;
  if (!haveDigest) return std::nullopt;
  if (Failed f = syncDigestSideFile(c, l, l.algo, l.digest)) return f;
  // Installers read sha256 links only: keep the advertised one beside a
  // settled digest of another algorithm.
  if (l.algo != "sha256" && !m.sha256.empty()) return syncDigestSideFile(c, l, "sha256", m.sha256);
  return std::nullopt;
}

// The unescaped value of pattern's first group on the line, if it matches.
std::optional<std::string> attribute(const re2::StringPiece& line, const RE2& pattern) {
  re2::StringPiece v;
  if (!RE2::PartialMatch(line, pattern, &v)) return std::nullopt;
  return htmlUnescape(std::string_view(v.data(), v.size()));
}

// Raw SHA-256 bytes from "sha256=HEX", else empty.
std::string sha256FromMark(std::string_view mark) {
  constexpr std::string_view kPrefix = "sha256=";
  if (!mark.starts_with(kPrefix)) return {};
  auto raw = hexDecode(mark.substr(kPrefix.size()));
  return raw && raw->size() == digestLength("sha256") ? *raw : std::string();
}

// The line's yank and core metadata marks and the SHA-256 digest, the JSON
// document's word first where it has one.
LineMarks readLineMarks(Refresh& c, const re2::StringPiece& line, const std::string& fragment,
                        const Link& l) {
  LineMarks m;
  const JSONFile* json = nullptr;
  if (auto it = c.jsonFiles.find(l.file); it != c.jsonFiles.end()) json = &it->second;
  m.yankReason = attribute(line, yankedPattern());
  if (!m.yankReason && json && json->yanked) m.yankReason = std::string(json->yankedReason);
  if (json && !json->hex[kJSONSha256].empty()) {
    auto raw = hexDecode(json->hex[kJSONSha256]);  // checked when the table was filled
    if (raw && raw->size() == digestLength("sha256")) m.sha256 = std::move(*raw);
  }
  if (m.sha256.empty()) m.sha256 = sha256FromMark(fragment);
  if (packageType(l.file) == "bdist_wheel") {
    auto mark = attribute(line, coreMetadataPattern());
    if (!mark) mark = attribute(line, distInfoMetadataPattern());
    if (mark) m.metadataSha256 = sha256FromMark(*mark);  // "true": no digest to verify against
  }
  return m;
}

Failed refreshLine(Refresh& c, std::string_view line) {
  re2::StringPiece href, anchor;
  re2::StringPiece whole(line.data(), line.size());
  if (!RE2::PartialMatch(whole, linkPattern(), &href, &anchor)) return std::nullopt;
  Link l;
  l.file = std::string(anchor.data(), anchor.size());
  if (!isStorableName(c, l.file)) return std::nullopt;
  if (c.settled.contains(l.file)) {
    TW_LOG(c.addr, "refresh", c.name, "skipped:", "duplicate link to " + l.file);
    return std::nullopt;
  }
  std::string target(href.data(), href.size());
  auto parsed = parseLinkTarget(target);
  if (!parsed)
    return TW_REFRESH_FAILURE(502, parsed.error().msg, "error", c.addr, "refresh", target, parsed.error());
  std::string reqPy;
  re2::StringPiece rq;
  if (RE2::PartialMatch(whole, requiresPythonPattern(), &rq))
    reqPy = htmlUnescape(std::string_view(rq.data(), rq.size()));
  if (Failed f = settleDigest(c, parsed->fragment, l)) return f;
  LineMarks marks = readLineMarks(c, whole, parsed->fragment, l);
  l.url = std::move(parsed->url);
  settleTime(c, l);
  if (Failed f = syncLink(c, l, reqPy, marks)) return f;
  if (c.filename == coreMetadataFile(l.file))
    if (Failed f = fetchRequestedCoreMetadata(c, l, marks)) return f;
  c.settled.insert(std::move(l.file));
  return std::nullopt;
}

Failed pagePhase(Refresh& c) {
  std::string body;
  BodyLease lease;  // until the last line has been read
  const std::string url = settings().opts.pypi + c.name + "/";
  // With the JSON document fetched, upstream knows the package.
  NotFound notFound = settings().opts.pypiJSON.empty() ? NotFound::unknownPackage : NotFound::upstreamFault;
  if (Failed f = fetchWhole(c, url, "refresh", "", notFound, lease, body)) return f;
  if (Failed f = ensurePkgDir(c)) return f;
  std::string_view page = body;
  for (;;) {
    size_t nl = page.find('\n');
    if (Failed f = refreshLine(c, page.substr(0, nl))) return f;
    if (nl == std::string_view::npos) return std::nullopt;
    page.remove_prefix(nl + 1);
  }
}

Failed refreshPkg(Refresh& c) {
  UpstreamMeta meta;  // the tables of c point into it
  if (!settings().opts.pypiJSON.empty()) {
    if (Failed f = jsonPhase(c, meta)) return f;
    if (Failed f = fillReleaseTables(c, meta.releases())) return f;
  }
  return pagePhase(c);
}

// The one place a refresh answers the client.
void answerFailure(ResponseWriter& w, const RefreshFailure& f) {
  if (!f.logLine.empty()) logWrite(f.where, f.logLine);
  httpError(w, f.text, f.status);
}

}  // namespace

bool refreshDir(ResponseWriter& w, Request& r, PkgName& pkg, const std::string& filename) {
  std::string dir = rootPkgDir(pkg);
  struct stat st;
  // Private packages are never refreshed, whatever kind of entry marks them.
  if (::stat(joinPath(dir, kInternalMarker).c_str(), &st) == 0) return true;

  Refresh c{r.remoteAddr, pkg, filename, dir, pkg.n, Clock::now(), {}, {}};
  Failed failed = refreshPkg(c);
  if (failed) answerFailure(w, *failed);
  return !failed;
}

}  // namespace tw
