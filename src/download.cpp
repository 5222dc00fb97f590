#include "download.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "durable.h"
#include "fdio.h"
#include "hashes.h"
#include "layout.h"
#include "metrics.h"
#include "release.h"
#include "settings.h"
#include "upstream.h"

namespace tw {
namespace {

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

// The expected digest's hash and the two recorded digests' hashes; a recorded
// one that is the expected one shares its hash.
struct Hashes {
  std::unique_ptr<Hasher> expected, blake, sha;

  explicit Hashes(const std::string& algo)
      : expected(hasherByName(algo)),
        blake(algo != "blake2b_256" ? blake2b256New() : nullptr),
        sha(algo != "sha256" ? sha256New() : nullptr) {}
};

// The body, in one pass, through the expected digest's hash, the file and the
// two recorded digests' hashes.
Status copyBody(UpstreamResponse& body, Hashes& hashes, BufferedFile& out) {
  static constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = body.read(buf.get(), kChunk);
    if (!n) return n.error();
    if (*n == 0) return out.flush();
    std::string_view chunk(buf.get(), *n);
    hashes.expected->update(chunk);
    if (Status s = out.write(chunk); !s) return s;
    if (hashes.blake) hashes.blake->update(chunk);
    if (hashes.sha) hashes.sha->update(chunk);
  }
}

RefreshFailure localFailure(const Link& l, std::string_view addr, const Error& e) {
  return TW_REFRESH_FAILURE(500, e.msg, "error", addr, "pypi", l.file, e);
}

// Durably in place under its own name with the link's time.
Failed placeTempFile(const Link& l, const std::string& dir, std::string_view addr, TempFileHandle& tmp,
                     TempRemover& remover) {
  if (Status s = tmp.sync(); !s) return localFailure(l, addr, s.error());
  if (Status s = tmp.close(); !s) return localFailure(l, addr, s.error());
  if (Status s = tmp.setTimes(l.time); !s) return localFailure(l, addr, s.error());
  if (Status s = tmp.rename(l.path); !s) return localFailure(l, addr, s.error());
  remover.disarm();
  if (Status s = DirSync(dir); !s) return localFailure(l, addr, s.error());
  return std::nullopt;
}

// The two digest side files, computed from the stored bytes; only they stay.
Failed writeComputedDigests(const Link& l, const std::string& dir, std::string_view addr,
                            const std::string& got, Hashes& hashes) {
  const std::string blake = l.algo == "blake2b_256" ? got : hashes.blake->digest();
  const std::string sha = l.algo == "sha256" ? got : hashes.sha->digest();
  for (const auto& [algo, digest] : {std::pair{"blake2b_256", &blake}, std::pair{"sha256", &sha}}) {
    std::string side = digestFile(l.path, algo);
    if (Status s = WriteFileSync(dir, side, *digest, l.time, settings().umask); !s)
      return TW_REFRESH_FAILURE(500, s.error().msg, "error", addr, "pypi", side, s.error());
  }
  for (size_t i = 2; i < digestAlgos.size(); ++i) ::unlink(digestFile(l.path, digestAlgos[i]).c_str());
  return std::nullopt;
}

// The body into a temporary file, verified, then into place.
Failed storeBody(const Link& l, const std::string& dir, std::string_view addr, UpstreamResponse& body) {
  Hashes hashes(l.algo);
  auto tmpOr = TempFile(dir, settings().umask);
  if (!tmpOr) return localFailure(l, addr, tmpOr.error());
  TempFileHandle& tmp = *tmpOr;
  TempRemover remover(tmp);
  BufferedFile out(tmp);
  if (Status s = copyBody(body, hashes, out); !s) {
    if (!s.error().msg.ends_with(kBodyTooLarge)) return localFailure(l, addr, s.error());
    return TW_REFRESH_FAILURE(502, std::string(kBodyTooLarge), "error", addr, "pypi", l.file, "download",
                              s.error());
  }
  std::string got = hashes.expected->digest();
  if (got != l.digest) metrics().downloadsRefused.inc();
  if (got != l.digest)
    return TW_REFRESH_FAILURE(502, "digest mismatch", addr, "pypi", l.file, "digest mismatch");
  if (auto stored = readFile(digestFile(l.path, l.algo)); stored && *stored != l.digest)
    return TW_REFRESH_FAILURE(500, "stored digest mismatch", "error", addr, "pypi", l.file,
                              "stored digest mismatch");
  if (Failed f = placeTempFile(l, dir, addr, tmp, remover)) return f;
  metrics().downloadsVerified.inc();
  return writeComputedDigests(l, dir, addr, got, hashes);
}

// Core metadata is a few kilobytes of headers; anything near this is not.
constexpr uint64_t kMaxCoreMetadataBytes = 16 << 20;

// The metadata first, then its digests: the listing offers metadata by its
// digest side files, which thus never name a file that is not there.
Failed storeCoreMetadata(const Link& l, const std::string& body, const std::string& dir,
                         std::string_view addr) {
  const std::string path = coreMetadataFile(l.path);
  const std::string name = coreMetadataFile(l.file);
  if (Status s = WriteFileSync(dir, path, body, l.time, settings().umask); !s)
    return TW_REFRESH_FAILURE(500, s.error().msg, "error", addr, "pypi", name, s.error());
  for (const auto& [algo, digest] :
       {std::pair{"blake2b_256", blake2b256(body)}, std::pair{"sha256", sha256(body)}}) {
    std::string side = digestFile(path, algo);
    if (Status s = WriteFileSync(dir, side, digest, l.time, settings().umask); !s)
      return TW_REFRESH_FAILURE(500, s.error().msg, "error", addr, "pypi", side, s.error());
  }
  return std::nullopt;
}

}  // namespace

Failed downloadCoreMetadata(const Link& l, const std::string& sha256Digest, const std::string& dir,
                            std::string_view addr) {
  if (shuttingDown.load()) return RefreshFailure{500, "shutting down", "", TW_HERE, {}};
  const std::string name = coreMetadataFile(l.file);
  TW_LOG(addr, "pypi", name, "download");
  UpstreamRequest req = agentedReq(coreMetadataFile(l.url));
  req.identity = true;  // the digest is of the bytes as stored
  req.maxBody = kMaxCoreMetadataBytes;
  auto resp = upstreamSend(req);
  if (!resp)
    return TW_REFRESH_FAILURE(502, resp.error().msg, "error", addr, "pypi", name, "download", resp.error());
  std::unique_ptr<UpstreamResponse> answer = std::move(*resp);
  if (answer->status() != 200)
    return TW_REFRESH_FAILURE(502, "PyPI has non 200 status code", "error", addr, "pypi", name, "download",
                              "HTTP status:", answer->statusText());
  auto body = answer->readAll();
  answer.reset();
  if (!body) {
    std::string text =
        body.error().msg.ends_with(kBodyTooLarge) ? std::string(kBodyTooLarge) : body.error().msg;
    return TW_REFRESH_FAILURE(502, text, "error", addr, "pypi", name, "download", body.error());
  }
  if (sha256(*body) != sha256Digest)
    return TW_REFRESH_FAILURE(502, "digest mismatch", addr, "pypi", name, "digest mismatch");
  return storeCoreMetadata(l, *body, dir, addr);
}

Failed downloadRelease(const Link& l, const std::string& dir, std::string_view addr) {
  if (shuttingDown.load()) return RefreshFailure{500, "shutting down", "", TW_HERE, {}};
  TW_LOG(addr, "pypi", l.file, "download");
  UpstreamRequest req = agentedReq(l.url);
  req.identity = true;  // the digest is of the file's own bytes
  req.maxBody = l.size > 0 ? static_cast<uint64_t>(l.size) : 0;
  auto resp = upstreamSend(req);
  if (!resp)
    return TW_REFRESH_FAILURE(502, resp.error().msg, "error", addr, "pypi", l.file, "download", resp.error());
  UpstreamResponse& body = **resp;
  if (body.status() != 200)
    return TW_REFRESH_FAILURE(502, "PyPI has non 200 status code", "error", addr, "pypi", l.file, "download",
                              "HTTP status:", body.statusText());
  return storeBody(l, dir, addr, body);
}

}  // namespace tw
