#include "recfile/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tw::recfile {

Error FormatErr(std::string_view msg) { return makeError(std::string(msg)); }

bool isFormatErr(const Error& e) {
  return e.code == 0 && (e.msg == kInvalidFieldFormat || e.msg == kLeftContinuation);
}

bool isEOF(const Error& e) { return e.code == 0 && e.msg == kEOF; }

// ---- sources

Result<std::size_t> StringSource::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

static Result<std::size_t> readFd(int fd, char* buf, std::size_t n, const std::string& name) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return sysError("read", name);
  }
}

Result<std::size_t> FdSource::read(char* buf, std::size_t n) { return readFd(fd_, buf, n, name_); }

Result<FileSource> FileSource::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysError("open", path);
  return FileSource(fd, path);
}

FileSource::FileSource(FileSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileSource& FileSource::operator=(FileSource&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSource::read(char* buf, std::size_t n) { return readFd(fd_, buf, n, path_); }

// ---- lines

std::string_view LineReader::dropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

Result<LineReader::Line> LineReader::fail(Error e) {
  failed_ = true;
  err_ = e;
  return e;
}

Result<LineReader::Line> LineReader::next() {
  if (failed_) return err_;
  return memory_ ? nextInMemory() : nextFromSource();
}

Result<LineReader::Line> LineReader::nextInMemory() {
  if (pos_ == data_.size()) return Line{{}, true};
  std::string_view rest = data_.substr(pos_);
  std::size_t lf = rest.find('\n');
  std::size_t len = lf == std::string_view::npos ? rest.size() : lf + 1;
  if (len > kMaxLine) return fail(makeError(std::string(kLineTooLong)));
  pos_ += len;
  return Line{dropCR(rest.substr(0, lf == std::string_view::npos ? rest.size() : lf)), false};
}

// The buffer holds one byte more than a line may, so that a final line of
// exactly kMaxLine bytes without a line feed is told from a longer one.
Result<LineReader::Line> LineReader::nextFromSource() {
  static constexpr std::size_t kCap = kMaxLine + 1;
  std::size_t scan = start_;
  for (;;) {
    if (const void* p = std::memchr(buf_.data() + scan, '\n', end_ - scan)) {
      std::size_t lf = static_cast<const char*>(p) - buf_.data();
      if (lf + 1 - start_ > kMaxLine) return fail(makeError(std::string(kLineTooLong)));
      std::string_view line(buf_.data() + start_, lf - start_);
      start_ = lf + 1;
      return Line{dropCR(line), false};
    }
    scan = end_;
    if (end_ - start_ > kMaxLine) return fail(makeError(std::string(kLineTooLong)));
    if (eof_) {
      if (start_ == end_) return Line{{}, true};
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return Line{dropCR(line), false};
    }
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan -= start_;
        start_ = 0;
      } else {
        // end_ - start_ <= kMaxLine < kCap here, so the buffer can still grow.
        buf_.resize(std::min(kCap, std::max<std::size_t>(4096, buf_.size() * 2)));
      }
    }
    auto n = src_->read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return fail(n.error());
    if (*n == 0)
      eof_ = true;
    else
      end_ += *n;
  }
}

// ---- records

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validName(std::string_view name) {
  if (name.empty() || !(isLetter(name[0]) || name[0] == '%')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// "Name: value": false when the line is no valid field line.
bool splitFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  if (!validName(name)) return false;
  value = line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  return true;
}

// What Next keeps while it reads one record.
struct RecordState {
  Fields fields;
  std::string name;
  std::string pieces;
  bool pending = false;  // pieces hold a value not yet completed (possibly empty)
  bool cont = false;     // inside a backslash continuation

  void complete() {
    fields.push_back(Field{name, std::move(pieces)});
    pieces.clear();
    pending = false;
  }
};

}  // namespace

NextResult Reader::Next() {
  for (;;) {
    RecordState st;
    bool inputEnded = false;
    for (;;) {
      auto r = lines_.next();
      if (!r) return {std::move(st.fields), Status(r.error())};
      if (r->end) {
        inputEnded = true;
        break;
      }
      std::string_view line = r->text;
      if (st.cont) {
        if (line.empty()) {
          st.cont = false;
        } else if (line.back() == '\\') {
          st.pieces.append(line.substr(0, line.size() - 1));
        } else {
          st.pieces.append(line);
          st.complete();
          st.cont = false;
        }
        continue;
      }
      if (line.starts_with('#')) continue;
      if (line.starts_with('+')) {
        // With no field line before it in the record, this makes a field
        // with an empty name; metadata readers ignore such keys.
        st.pieces += '\n';
        if (line.size() > 1) st.pieces.append(line.substr(line[1] == ' ' ? 2 : 1));
        st.pending = true;
        continue;
      }
      if (st.pending) st.complete();
      if (line.empty()) break;
      std::string_view name, value;
      if (!splitFieldLine(line, name, value))
        return {std::move(st.fields), Status(FormatErr(kInvalidFieldFormat))};
      st.name.assign(name);
      if (!value.empty() && value.back() == '\\') {
        st.pieces.assign(value.substr(0, value.size() - 1));
        st.cont = true;
      } else {
        st.pieces.assign(value);
      }
      st.pending = true;
    }
    if (st.cont) return {std::move(st.fields), Status(FormatErr(kLeftContinuation))};
    if (st.pending) st.complete();
    if (!st.fields.empty()) return {std::move(st.fields), Status()};
    if (inputEnded) return {{}, Status(makeError(std::string(kEOF)))};
  }
}

Result<FieldMap> Reader::NextMapWithSlice() {
  NextResult r = Next();
  if (!r.ok()) return r.status.error();
  FieldMap m;
  for (Field& f : r.fields) m[f.F].push_back(std::move(f.V));
  return m;
}

}  // namespace tw::recfile
