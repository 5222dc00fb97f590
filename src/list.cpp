#include "list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "batchread.h"
#include "hashes.h"
#include "html.h"
#include "layout.h"
#include "log.h"
#include "refresh.h"
#include "settings.h"
#include "treewalk.h"
#include "unique_fd.h"

namespace tw {

namespace {

constexpr int8_t kReqPyKind = 4;
constexpr int8_t kOtherKind = 5;

// Which side file a name is, from its suffix, so that each pass compares a
// number instead of the suffix.
int8_t sideFileKind(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOtherKind;
  std::string_view ext = name.substr(dot + 1);
  for (size_t a = 0; a < digestAlgos.size(); a++)
    if (ext == digestAlgos[a]) return static_cast<int8_t>(a);
  return ext == kReqPySuffix.substr(1) ? kReqPyKind : kOtherKind;
}

// Open addressing from a name to a small index; names live elsewhere. Sized
// once for the whole directory, so no rehashing and no node allocations.
class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit NameIndex(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // Inserts name -> v unless name is present; returns the stored value.
  uint32_t insert(std::string_view name, uint32_t v) {
    Slot& s = probe(name);
    if (s.v == kNone) s = {name, v};
    return s.v;
  }
  uint32_t find(std::string_view name) const { return const_cast<NameIndex*>(this)->probe(name).v; }

 private:
  struct Slot {
    std::string_view name;
    uint32_t v = kNone;
  };
  Slot& probe(std::string_view name) {
    for (size_t i = std::hash<std::string_view>{}(name)&mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.v == kNone || s.name == name) return s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

struct DirEntry {
  const char* name;  // NUL-terminated in the arena
  uint32_t len;
  bool pending;
  int8_t kind;  // index into digestAlgos, kReqPyKind or kOtherKind
  std::string_view view() const { return {name, len}; }
};

// One directory entry: its name at arena offset off, NUL-terminated.
struct RawEntry {
  size_t off;
  uint32_t len;
  bool isDir;
};

}  // namespace

// The listing runs in three steps: the passes decide which side files to
// read (no I/O), the reads run as one batch, and the results fill the
// records. Jobs are in the order the passes visit files, so the first
// failed job is the error the passes would have met first.
Result<PkgListing> listDir(PkgName& pkg, bool withSize) {
  const std::string dir = rootPkgDir(pkg);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return sysError("open", dir);

  std::string arena;
  std::vector<RawEntry> raw;
  Status listed = forEachDirEntry(dfd.get(), dir, [&](std::string_view name, bool isDir) {
    raw.push_back({arena.size(), static_cast<uint32_t>(name.size()), isDir});
    arena.append(name);
    arena += '\0';
  });
  if (!listed) return listed.error();

  // Pending entries: everything but directories and dot files.
  std::vector<DirEntry> entries;
  entries.reserve(raw.size());
  NameIndex pending(raw.size());
  for (const auto& r : raw) {
    const char* name = arena.data() + r.off;
    if (r.isDir || name[0] == '.') continue;
    pending.insert({name, r.len}, static_cast<uint32_t>(entries.size()));
    entries.push_back({name, r.len, true, sideFileKind({name, r.len})});
  }

  struct Use {
    uint32_t rel;  // index into releases
    int8_t kind;   // digest algorithm, kReqPyKind, or kOtherKind for a size
  };
  std::vector<FileJob> jobs;
  std::vector<Use> uses;
  jobs.reserve(entries.size());
  uses.reserve(entries.size());
  std::vector<PkgReleaseInfoRef> releases;
  NameIndex byFilename(entries.size());

  for (size_t a = 0; a < digestAlgos.size(); a++) {
    const std::string_view algo = digestAlgos[a];
    for (auto& e : entries) {
      if (!e.pending) continue;
      if (shuttingDown.load(std::memory_order_relaxed)) return makeError("killed");
      if (e.kind != static_cast<int8_t>(a)) continue;
      e.pending = false;
      std::string_view filename = e.view().substr(0, e.len - algo.size() - 1);
      uint32_t rel = byFilename.find(filename);
      FileJob job;
      job.name = e.name;
      if (rel == NameIndex::kNone) {
        // The first side file of a release gives its upload time.
        rel = static_cast<uint32_t>(releases.size());
        byFilename.insert(filename, rel);
        releases.push_back(std::make_shared<PkgReleaseInfo>());
        releases.back()->Filename = filename;
        job.kind = FileJob::ReadAndStat;
        jobs.push_back(job);
        uses.push_back({rel, static_cast<int8_t>(a)});
        if (uint32_t file = pending.find(filename); file != NameIndex::kNone && entries[file].pending) {
          entries[file].pending = false;
          if (withSize) {
            FileJob size;
            size.name = entries[file].name;
            size.kind = FileJob::Stat;
            jobs.push_back(size);
            uses.push_back({rel, kOtherKind});
          }
        }
        continue;
      }
      jobs.push_back(job);
      uses.push_back({rel, static_cast<int8_t>(a)});
    }
  }
  for (auto& e : entries) {
    if (!e.pending || e.kind != kReqPyKind) continue;
    e.pending = false;
    FileJob job;
    job.name = e.name;
    jobs.push_back(job);
    uint32_t rel = byFilename.find(e.view().substr(0, e.len - kReqPySuffix.size()));
    uses.push_back({rel, kReqPyKind});  // rel may be kNone: read and ignored
  }

  runFileJobs(dfd.get(), jobs);

  for (size_t i = 0; i < jobs.size(); i++) {
    FileJob& job = jobs[i];
    if (job.err) return sysError(job.errOp, joinPath(dir, job.name), job.err);
    const Use& use = uses[i];
    if (use.rel == NameIndex::kNone) continue;
    PkgReleaseInfo& rel = *releases[use.rel];
    if (use.kind == kOtherKind) {
      rel.Size = job.size;
    } else if (use.kind == kReqPyKind) {
      rel.ReqPy = std::move(job.data);
    } else {
      if (job.kind == FileJob::ReadAndStat) rel.UploadTimeISO8601 = formatUploadTime(job.mtimeSec);
      rel.Digests.insert_or_assign(std::string(digestAlgos[use.kind]), hexEncode(job.data));
    }
  }
  for (auto& rel : releases) rel->Version = filenameToVersion(rel->Filename);

  std::sort(releases.begin(), releases.end(), PkgReleaseInfoByName{});

  struct stat st;
  if (::fstat(dfd.get(), &st) != 0) return sysError("stat", dir);
  PkgListing out;
  out.serial = st.st_mtim.tv_sec;
  if (::fstatat(dfd.get(), kMetadataFile.data(), &st, 0) == 0) out.serial += st.st_mtim.tv_sec;
  out.releases = std::move(releases);
  return out;
}

void narrowDigests(PkgReleaseInfo& rel) {
  for (std::string_view algo : {"sha256", "sha512", "blake2b_256"}) {
    auto it = rel.Digests.find(std::string(algo));
    if (it == rel.Digests.end()) continue;
    std::map<std::string, std::string> one;
    one.insert(rel.Digests.extract(it));
    rel.Digests = std::move(one);
    return;
  }
}

namespace {

constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "  <head>\n"
    "    <meta name=\"pypi:repository-version\" content=\"1.0\">\n"
    "    <title>";
constexpr std::string_view kPageBody =
    "</title>\n"
    "  </head>\n"
    "  <body>\n";
constexpr std::string_view kPageTail =
    "  </body>\n"
    "</html>\n";

}  // namespace

std::string renderRootPage(std::string_view refreshPrefix, const std::vector<PkgName>& pkgs) {
  std::string out;
  out.reserve(256 + pkgs.size() * (refreshPrefix.size() + 32));
  out.append(kPageHead);
  out.append("Simple index");
  out.append(kPageBody);
  for (const auto& p : pkgs) {
    out.append("    <a href=\"");
    hrefEscape(out, refreshPrefix);
    hrefEscape(out, p.n);
    out.append("/\">");
    htmlEscape(out, p.n);
    out.append("</a><br/>\n");
  }
  out.append(kPageTail);
  return out;
}

std::string renderListPage(std::string_view refreshPrefix, std::string_view pkgName,
                           const std::vector<PkgReleaseInfoRef>& releases) {
  std::string out;
  out.reserve(256 + releases.size() * (refreshPrefix.size() + pkgName.size() + 200));
  out.append(kPageHead);
  out.append("Links for ");
  htmlEscape(out, pkgName);
  out.append(kPageBody);
  for (const auto& rel : releases) {
    out.append("    <a href=\"");
    hrefEscape(out, refreshPrefix);
    hrefEscape(out, pkgName);
    out += '/';
    hrefEscape(out, rel->Filename);
    for (const auto& [algo, digest] : rel->Digests) {
      out += '#';
      hrefEscape(out, algo);
      out += '=';
      hrefEscape(out, digest);
    }
    out += '"';
    if (!rel->ReqPy.empty()) {
      out.append(" data-requires-python=\"");
      htmlEscape(out, rel->ReqPy);
      out += '"';
    }
    out += '>';
    htmlEscape(out, rel->Filename);
    out.append("</a><br/>\n");
  }
  out.append(kPageTail);
  return out;
}

namespace {

void sendPage(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

void listRoot(ResponseWriter& w, Request& r) {
  std::vector<PkgName> pkgs;
  if (Status st = listPkgs(pkgs, settings().root, settings().hashedNames); !st) {
    TW_LOG("error", r.remoteAddr, "root", st.error());
    httpError(w, st.error().text(), 500);
    return;
  }
  std::sort(pkgs.begin(), pkgs.end(), PkgNameByName{});
  sendPage(w, renderRootPage(settings().opts.refresh, pkgs));
}

void serveListDir(ResponseWriter& w, Request& r, PkgName pkg, bool autorefresh) {
  const std::string dir = rootPkgDir(pkg);
  if (autorefresh) {
    if (!refreshDir(w, r, pkg, "")) return;
  } else {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && !refreshDir(w, r, pkg, "")) return;
  }
  auto listing = listDir(pkg, false);
  if (!listing) {
    TW_LOG("error", r.remoteAddr, "list", pkg, listing.error());
    httpError(w, listing.error().text(), 500);
    return;
  }
  for (auto& rel : listing->releases) narrowDigests(*rel);
  std::string body = renderListPage(settings().opts.refresh, pkg.n, listing->releases);
  std::string serial = std::to_string(listing->serial);
  // The trailer follows the page; both go out in one write.
  body.append("<!--SERIAL ").append(serial).append("-->\n");
  w.header().set("X-PyPI-Last-Serial", serial);
  sendPage(w, body);
}

}  // namespace tw
