#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log.h"
#include "passwd.h"

namespace tw {

namespace {

constexpr size_t kMaxLine = 65536;  // line end included

// Splits a stream into lines as they arrive, so each is applied while the
// writer is still writing.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at end of stream, on a read error, or at a line that is too long.
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxLine) return false;
        take(line, nl);
        start_ = nl + 1;
        scanned_ = start_;
        return true;
      }
      size_t pending = buf_.size() - start_;
      if (pending > kMaxLine) return false;
      if (eof_) {
        if (pending == 0) return false;
        take(line, buf_.size());  // the last line needs no newline
        start_ = scanned_ = buf_.size();
        return true;
      }
      scanned_ = buf_.size();
      fill();
    }
  }

 private:
  void take(std::string& line, size_t end) {
    if (end > start_ && buf_[end - 1] == '\r') --end;
    line.assign(buf_, start_, end - start_);
  }

  void fill() {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;  // a read error ends the stream like its end does
        return;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // no newline in [start_, scanned_)
  bool eof_ = false;
};

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// A malformed line may hold a verifier or a pasted password: logs show its size only.
std::string lengthNote(std::string_view line) { return "(" + std::to_string(line.size()) + " bytes)"; }

bool applyPasswdLine(std::string_view line) {
  if (line.empty()) return true;
  auto fields = splitFields(line);
  if (fields.size() < 2) {
    TW_LOG("wrong login:password[:ro] format:", lengthNote(line));
    return false;
  }
  std::string_view login = fields[0];
  if (fields[1].empty()) {
    TW_LOG("deleting login:", login);
    userTable().remove(login);
    return true;
  }
  auto parsed = strToAuther(fields[1]);
  if (!parsed.ok()) {
    TW_LOG("login:", login, "invalid password:", parsed.err.logMsg);
    return false;
  }
  bool ro = fields.size() > 2;
  if (ro && fields[2] != "ro") {
    TW_LOG("wrong format of optional field:", login, lengthNote(line));
    return false;
  }
  TW_LOG("adding password for:", login);
  userTable().put(std::make_shared<const User>(User{std::move(parsed.auther), std::string(login), ro}));
  return true;
}

}  // namespace

bool passwdReader(int fd) {
  LineReader lines(fd);
  std::string line;
  bool good = true;
  while (lines.next(line))
    if (!applyPasswdLine(line)) good = false;
  return good;
}

bool passwdCheckStdin() { return passwdReader(STDIN_FILENO); }

}  // namespace tw
