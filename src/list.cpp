#include "list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "html.h"
#include "log.h"
#include "refresh.h"
#include "settings.h"

namespace tw {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

struct DirEntry {
  std::string_view name;
  bool pending = false;
};

// All entries but "." and "..", each with whether it is a directory, as one
// batch of large directory reads. Names live in arena.
Status readEntries(int dfd, const std::string& dir, std::string& arena,
                   std::vector<std::pair<size_t, size_t>>& spans, std::vector<bool>& isDir) {
  auto add = [&](const char* name, unsigned char type) {
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
    size_t len = std::char_traits<char>::length(name);
    spans.emplace_back(arena.size(), len);
    arena.append(name, len);
    bool dirType = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // Only file systems that do not report types cost a stat per entry.
      struct stat st;
      dirType = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    isDir.push_back(dirType);
  };
#ifdef __linux__
  constexpr size_t kBufSize = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    ssize_t n = ::getdents64(dfd, buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("readdirent", dir);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.get() + off);
      add(d->d_name, d->d_type);
      off += d->d_reclen;
    }
  }
#else
  int dup = ::dup(dfd);
  if (dup < 0) return sysError("readdirent", dir);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return sysError("readdirent", dir);
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return sysError("readdirent", dir, err);
      return {};
    }
    add(e->d_name, e->d_type);
  }
#endif
}

// Reads a small side file whole; with st, also its status from the open
// descriptor. A short read of a regular file is its end, which saves the
// second read that would only return 0.
Result<std::string> readSideFile(int dfd, const std::string& dir, std::string_view name,
                                 struct stat* st) {
  std::string cname(name);
  Fd fd(::openat(dfd, cname.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sysError("open", joinPath(dir, name));
  if (st && ::fstat(fd.get(), st) != 0) return sysError("stat", joinPath(dir, name));
  char buf[512];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", joinPath(dir, name));
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return out;
}

void appendHex(std::string& out, std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + raw.size() * 2);
  for (unsigned char c : raw) {
    out[at++] = digits[c >> 4];
    out[at++] = digits[c & 15];
  }
}

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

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
  for (auto ext : releaseExts) {
    if (endsWith(rest, ext)) {
      rest.remove_suffix(ext.size());
      break;
    }
  }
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

Result<PkgListing> listDir(PkgName& pkg, bool withSize) {
  const std::string dir = joinPath(settings().root, pkg.FS());
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return sysError("open", dir);

  std::string arena;
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<bool> isDir;
  if (Status st = readEntries(dfd.get(), dir, arena, spans, isDir); !st) return st.error();

  // Pending entries: everything but directories and dot files.
  std::vector<DirEntry> entries;
  entries.reserve(spans.size());
  std::unordered_map<std::string_view, size_t> pending;
  pending.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); i++) {
    std::string_view name(arena.data() + spans[i].first, spans[i].second);
    if (isDir[i] || name[0] == '.') continue;
    pending.emplace(name, entries.size());
    entries.push_back({name, true});
  }

  std::vector<PkgReleaseInfoRef> releases;
  std::unordered_map<std::string_view, PkgReleaseInfo*> byFilename;
  byFilename.reserve(entries.size());

  for (auto algo : digestAlgos) {
    for (auto& e : entries) {
      if (!e.pending) continue;
      if (shuttingDown.load(std::memory_order_relaxed)) return makeError("killed");
      if (e.name.size() <= algo.size() || !endsWith(e.name, algo) ||
          e.name[e.name.size() - algo.size() - 1] != '.')
        continue;
      e.pending = false;
      std::string_view filename = e.name.substr(0, e.name.size() - algo.size() - 1);
      auto known = byFilename.find(filename);
      struct stat st;
      auto digest = readSideFile(dfd.get(), dir, e.name, known == byFilename.end() ? &st : nullptr);
      if (!digest) return digest.error();
      PkgReleaseInfo* rel;
      if (known != byFilename.end()) {
        rel = known->second;
      } else {
        auto made = std::make_shared<PkgReleaseInfo>();
        rel = made.get();
        rel->Filename = filename;
        rel->Version = filenameToVersion(filename);
        rel->UploadTimeISO8601 = formatUploadTime(st.st_mtim.tv_sec);
        releases.push_back(std::move(made));
        byFilename.emplace(filename, rel);
        if (auto file = pending.find(filename);
            file != pending.end() && entries[file->second].pending) {
          if (withSize) {
            struct stat fst;
            std::string cname(filename);
            if (::fstatat(dfd.get(), cname.c_str(), &fst, 0) != 0)
              return sysError("stat", joinPath(dir, filename));
            rel->Size = fst.st_size;
          }
          entries[file->second].pending = false;
        }
      }
      std::string hex;
      appendHex(hex, *digest);
      rel->Digests.insert_or_assign(std::string(algo), std::move(hex));
    }
  }

  constexpr std::string_view kReqPy = ".reqpy";
  for (auto& e : entries) {
    if (!e.pending || !endsWith(e.name, kReqPy)) continue;
    e.pending = false;
    auto text = readSideFile(dfd.get(), dir, e.name, nullptr);
    if (!text) return text.error();
    if (auto rel = byFilename.find(e.name.substr(0, e.name.size() - kReqPy.size()));
        rel != byFilename.end())
      rel->second->ReqPy = std::move(*text);
  }

  std::sort(releases.begin(), releases.end(), PkgReleaseInfoByName{});

  struct stat st;
  if (::fstat(dfd.get(), &st) != 0) return sysError("stat", dir);
  PkgListing out;
  out.serial = st.st_mtim.tv_sec;
  if (::fstatat(dfd.get(), ".metadata.rec", &st, 0) == 0) out.serial += st.st_mtim.tv_sec;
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
  if (Status st = listPkgs(pkgs, settings().root); !st) {
    TW_LOG("error", r.remoteAddr, "root", st.error());
    httpError(w, st.error().text(), 500);
    return;
  }
  std::sort(pkgs.begin(), pkgs.end(), PkgNameByName{});
  sendPage(w, renderRootPage(settings().opts.refresh, pkgs));
}

void serveListDir(ResponseWriter& w, Request& r, PkgName pkg, bool autorefresh) {
  const std::string dir = joinPath(settings().root, pkg.FS());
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
