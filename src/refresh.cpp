#include "refresh.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "download.h"
#include "durable.h"
#include "fdio.h"
#include "hashes.h"
#include "htmlunescape.h"
#include "layout.h"
#include "log.h"
#include "metrics.h"
#include "refresh_failure.h"
#include "release.h"
#include "settings.h"
#include "upstream.h"
#include "upstream_state.h"
#include "upstreamjson.h"

namespace tw {
namespace {

using Clock = std::chrono::system_clock;

// A file request this soon after a refresh downloads from the link that
// refresh settled: the client has just read the listing.
constexpr std::chrono::seconds kRecallWithin{60};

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
// The names of the line's marks in the state file.
constexpr std::string_view kYankedMark = "yanked";
constexpr std::string_view kSha256Mark = "sha256";
constexpr std::string_view kMetadataSha256Mark = "metadata-sha256";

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
  UpstreamState prev{};   // what the last refresh learnt
  UpstreamState next{};   // what this one learns, saved when it succeeds
  bool hadState = false;  // prev was read from a state file
  // Set when the client of a listing has gone: its refresh is abandoned. A
  // download goes on without its client, so that a retry finds the file.
  const std::atomic<bool>* clientGone = nullptr;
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

// One upstream document: its body, or unchanged when upstream answered a
// conditional request with 304.
struct Fetched {
  Failed failed;
  bool unchanged = false;
  std::string body;
  Validators validators;  // upstream's, of this answer
  BodyLease lease;        // the body's memory, held until it has been parsed
};

// A failure of upstream itself, which -stale-on-error may answer from disk.
RefreshFailure upstreamDown(RefreshFailure f, std::string why) {
  f.upstreamError = std::move(why);
  return f;
}

Validators validatorsOf(const UpstreamResponse& answer) {
  return {std::string(answer.headers().get("ETag")), std::string(answer.headers().get("Last-Modified"))};
}

// The whole body of a 200 answer into out. label: "refresh-json" or
// "refresh"; readFailure: the answer to an unreadable body, empty for the
// error's own text; cond: the validators to send, null for an unconditional
// request. Reads nothing of c but its names, so it may run beside another.
void fetchDocument(const Refresh& c, const std::string& url, const char* label, std::string_view readFailure,
                   NotFound notFound, const Validators* cond, Fetched& out) {
  UpstreamRequest req = agentedReq(url);
  req.maxBody = kMaxDocumentBytes;
  req.lease = &out.lease;
  req.clientGone = c.clientGone;
  if (cond && !cond->etag.empty()) req.headers.set("If-None-Match", cond->etag);
  if (cond && !cond->lastModified.empty()) req.headers.set("If-Modified-Since", cond->lastModified);
  auto resp = upstreamSend(req);
  if (!resp) {
    out.failed =
        upstreamDown(TW_REFRESH_FAILURE(502, resp.error().msg, "error", c.addr, label, c.name, resp.error()),
                     resp.error().msg);
    return;
  }
  std::unique_ptr<UpstreamResponse> answer = std::move(*resp);
  out.validators = validatorsOf(*answer);
  if (cond && answer->status() == 304) {
    out.unchanged = true;
    return;
  }
  if (answer->status() != 200) {
    std::string statusText = answer->statusText();
    int status = answer->status();
    answer.reset();
    if (notFound == NotFound::unknownPackage && isNotFound(status)) {
      out.failed = TW_REFRESH_FAILURE(404, "404 page not found", "error", c.addr, label, c.name,
                                      "HTTP status:", statusText);
      return;
    }
    out.failed = TW_REFRESH_FAILURE(502, "PyPI has non 200 status code", "error", c.addr, label, c.name,
                                    "HTTP status:", statusText);
    if (status >= 500) out.failed->upstreamError = "HTTP status: " + statusText;
    return;
  }
  auto all = answer->readAll();
  answer.reset();
  if (!all) {
    std::string text = readFailure.empty() ? all.error().msg : std::string(readFailure);
    for (std::string_view bound : {kOverBudget, kBodyTooLarge})
      if (all.error().msg.ends_with(bound)) text = bound;
    out.failed = TW_REFRESH_FAILURE(502, text, "error", c.addr, label, c.name, all.error());
    // Our own bounds and our own shutdown say nothing of upstream's health; a
    // stalled or broken transfer does.
    bool ours = false;
    for (std::string_view own : {kOverBudget, kBodyTooLarge, kClientGone, kTransfersAborted})
      ours = ours || all.error().msg.ends_with(own);
    if (!ours) out.failed->upstreamError = all.error().msg;
    return;
  }
  out.body = std::move(*all);
}

std::string jsonURL(const Refresh& c) { return settings().opts.pypiJSON + c.name + "/json"; }
std::string pageURL(const Refresh& c) { return settings().opts.pypi + c.name + "/"; }

void fetchJSON(const Refresh& c, const Validators* cond, Fetched& out) {
  fetchDocument(c, jsonURL(c), "refresh-json", "can not read body", NotFound::unknownPackage, cond, out);
}

void fetchPage(const Refresh& c, const Validators* cond, Fetched& out) {
  // With the JSON document fetched, upstream knows the package.
  NotFound notFound = settings().opts.pypiJSON.empty() ? NotFound::unknownPackage : NotFound::upstreamFault;
  fetchDocument(c, pageURL(c), "refresh", "", notFound, cond, out);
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

Failed jsonPhase(Refresh& c, Fetched& fetched, UpstreamMeta& meta) {
  auto decoded = decodeUpstreamMeta(fetched.body);
  fetched.body = std::string();
  fetched.lease.release();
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
      if (!raw) return RefreshFailure{502, raw.error().msg, "", TW_HERE, {}};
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

// What the state file keeps of a settled line. The marks that a line settles
// beyond these go into marks, and recalledLink reads them back.
RememberedLink rememberedLink(const Link& l, const std::string& reqPy, const LineMarks& m) {
  RememberedLink r{l.file, l.url, l.algo, l.digest, std::nullopt, l.size, reqPy, {}};
  if (l.timeKnown) r.uploadTime = wholeSeconds(l.time);
  if (m.yankReason) r.marks.emplace_back(kYankedMark, *m.yankReason);
  if (!m.sha256.empty()) r.marks.emplace_back(kSha256Mark, hexEncode(m.sha256));
  if (!m.metadataSha256.empty()) r.marks.emplace_back(kMetadataSha256Mark, hexEncode(m.metadataSha256));
  return r;
}

// The marks a remembered link was settled with; an unknown or damaged mark
// is dropped, as a line without it would have been.
LineMarks recalledMarks(const RememberedLink& r) {
  LineMarks m;
  for (const auto& [name, value] : r.marks) {
    if (name == kYankedMark) {
      m.yankReason = value;
      continue;
    }
    auto raw = hexDecode(value);
    if (!raw || raw->size() != digestLength("sha256")) continue;
    if (name == kSha256Mark) m.sha256 = std::move(*raw);
    if (name == kMetadataSha256Mark) m.metadataSha256 = std::move(*raw);
  }
  return m;
}

Link recalledLink(const Refresh& c, const RememberedLink& r) {
  Link l;
  l.file = r.file;
  l.url = r.url;
  l.algo = r.algo;
  l.digest = r.digest;
  l.size = r.size;
  l.timeKnown = r.uploadTime.has_value();
  l.time = l.timeKnown ? Clock::time_point(std::chrono::seconds(*r.uploadTime)) : c.start;
  l.path = joinPath(c.dir, l.file);
  return l;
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
  c.next.links.push_back(rememberedLink(l, reqPy, marks));
  if (c.filename == coreMetadataFile(l.file))
    if (Failed f = fetchRequestedCoreMetadata(c, l, marks)) return f;
  c.settled.insert(std::move(l.file));
  return std::nullopt;
}

Failed pagePhase(Refresh& c, Fetched& page) {
  if (Failed f = ensurePkgDir(c)) return f;
  std::string_view lines = page.body;
  for (;;) {
    size_t nl = lines.find('\n');
    if (Failed f = refreshLine(c, lines.substr(0, nl))) return f;
    if (nl == std::string_view::npos) return std::nullopt;
    lines.remove_prefix(nl + 1);
  }
}

// Both documents unchanged: the links settled last time are applied again,
// which restores side files removed since, exactly as the lines would.
// A remembered link applied again, and the wheel's core metadata fetched
// when that is what the client asked for.
Failed syncRemembered(Refresh& c, const RememberedLink& known) {
  Link l = recalledLink(c, known);
  LineMarks marks = recalledMarks(known);
  if (Failed f = syncLink(c, l, known.reqPy, marks)) return f;
  if (c.filename == coreMetadataFile(l.file)) return fetchRequestedCoreMetadata(c, l, marks);
  return std::nullopt;
}

Failed replayLinks(Refresh& c) {
  metrics().refreshesConditional.inc();
  if (Failed f = ensurePkgDir(c)) return f;
  c.next = c.prev;
  for (const RememberedLink& known : c.prev.links)
    if (Failed f = syncRemembered(c, known)) return f;
  return std::nullopt;
}

// Conditional requests only when what a 304 stands for is still at hand: the
// links of the last refresh and the record made from the JSON document.
bool mayAskConditionally(const Refresh& c, bool withJSON) {
  if (!c.hadState || c.prev.page.empty()) return false;
  if (!withJSON) return true;
  struct stat st;
  return !c.prev.json.empty() && ::stat(joinPath(c.dir, kMetadataFile).c_str(), &st) == 0;
}

// The JSON document and the page at once, so that a refresh waits on a
// distant upstream once rather than twice.
void fetchBoth(const Refresh& c, bool withJSON, bool conditional, Fetched& json, Fetched& page) {
  const Validators* jsonCond = conditional ? &c.prev.json : nullptr;
  const Validators* pageCond = conditional ? &c.prev.page : nullptr;
  std::thread jsonFetch;
  if (withJSON) {
    try {
      jsonFetch = std::thread([&] { fetchJSON(c, jsonCond, json); });
    } catch (const std::system_error&) {
      fetchJSON(c, jsonCond, json);  // no thread to be had: one after the other
    }
  }
  fetchPage(c, pageCond, page);
  if (jsonFetch.joinable()) jsonFetch.join();
}

// The documents' lines, as upstream sent them: json is null without -pypi-json.
Failed fullRefresh(Refresh& c, Fetched* json, Fetched& page) {
  metrics().refreshesFull.inc();
  c.next.json = json ? json->validators : Validators{};
  c.next.page = page.validators;
  UpstreamMeta meta;  // the tables of c point into it
  if (json) {
    if (Failed f = jsonPhase(c, *json, meta)) return f;
    if (Failed f = fillReleaseTables(c, meta.releases())) return f;
  }
  return pagePhase(c, page);
}

Failed refreshPkg(Refresh& c) {
  const bool withJSON = !settings().opts.pypiJSON.empty();
  Fetched json, page;
  fetchBoth(c, withJSON, mayAskConditionally(c, withJSON), json, page);
  if (withJSON && json.failed) return json.failed;
  if (page.failed) return page.failed;
  if (page.unchanged && (!withJSON || json.unchanged)) return replayLinks(c);
  // One changed without the other: the lines need both bodies.
  Fetched again;
  Fetched* jsonDoc = withJSON ? &json : nullptr;
  Fetched* pageDoc = &page;
  if (withJSON && json.unchanged) {
    fetchJSON(c, nullptr, again);
    jsonDoc = &again;
  } else if (page.unchanged) {
    fetchPage(c, nullptr, again);
    pageDoc = &again;
  }
  if (again.failed) return again.failed;
  return fullRefresh(c, jsonDoc, *pageDoc);
}

// The one place a refresh answers the client.
void answerFailure(ResponseWriter& w, const RefreshFailure& f) {
  if (!f.logLine.empty()) logWrite(f.where, f.logLine);
  httpError(w, f.text, f.status);
}

// Whether the last successful refresh is less than `within` old.
bool refreshedWithin(const StoredState& stored, Clock::duration within) {
  return stored.refreshed && within > Clock::duration::zero() && Clock::now() - *stored.refreshed < within;
}

// The state file dated now, rewritten only when what it holds changed: a
// new directory entry would change the package serial.
void recordRefresh(Refresh& c) {
  Clock::time_point now = Clock::now();
  Status s = c.hadState && c.next == c.prev ? markRefreshed(c.dir, now)
                                            : saveUpstreamState(c.dir, c.next, now, settings().umask);
  if (!s) TW_LOG("error", c.addr, "refresh", c.name, s.error());
}

// A file the last refresh linked is fetched from the link remembered when that
// refresh is recent (the listing a client just read); otherwise, and for
// listings outside -refresh-ttl, upstream is asked again.
Failed refreshOrRecall(Refresh& c, StoredState stored) {
  const RememberedLink* known = c.filename.empty() ? nullptr : stored.state.find(c.filename);
  // A wheel's core metadata is recalled through the wheel's own link.
  if (!known && c.filename.ends_with(kCoreMetadataSuffix))
    known = stored.state.find(
        std::string_view(c.filename).substr(0, c.filename.size() - kCoreMetadataSuffix.size()));
  const bool fresh = refreshedWithin(stored, settings().opts.refreshTTL);
  if (fresh && c.filename.empty()) return std::nullopt;
  if (known && (fresh || refreshedWithin(stored, kRecallWithin))) {
    if (Failed f = ensurePkgDir(c)) return f;
    return syncRemembered(c, *known);
  }
  c.hadState = stored.refreshed.has_value();
  c.prev = std::move(stored.state);
  if (Failed f = refreshPkg(c)) return f;
  recordRefresh(c);
  return std::nullopt;
}

// Whether the directory holds a release file to list.
bool holdsReleases(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (dirent* e = ::readdir(d.get()))
    if (releaseExtLength(e->d_name) > 0 && releaseNameFault(e->d_name).empty()) return true;
  return false;
}

// -stale-on-error: a listing whose refresh failed upstream's side is answered
// from disk when there is something to list.
bool servesStale(const Refresh& c, const RefreshFailure& f) {
  if (!settings().opts.staleOnError || f.upstreamError.empty() || !c.filename.empty()) return false;
  if (!holdsReleases(c.dir)) return false;
  TW_LOG(c.addr, "refresh", c.name, "stale:", f.upstreamError);
  metrics().refreshesStale.inc();
  return true;
}

}  // namespace

bool refreshDir(ResponseWriter& w, Request& r, PkgName& pkg, const std::string& filename) {
  std::string dir = rootPkgDir(pkg);
  struct stat st;
  // Private packages are never refreshed, whatever kind of entry marks them.
  if (::stat(joinPath(dir, kInternalMarker).c_str(), &st) == 0) return true;

  Refresh c{r.remoteAddr, pkg, filename, dir, pkg.n, Clock::now(),
            {},           {},  {},       {},  false, filename.empty() ? r.clientGoneFlag : nullptr};
  Failed failed = refreshOrRecall(c, loadUpstreamState(dir));
  if (!failed) return true;
  if (servesStale(c, *failed)) return true;
  answerFailure(w, *failed);
  return false;
}

}  // namespace tw
