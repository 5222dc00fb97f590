// Reader of record files: "Name: value" field lines, "+" and backslash
// continuations, "#" comments, records separated by empty lines.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tw::recfile {

// One field of a record; V may hold line feeds.
struct Field {
  std::string F;
  std::string V;

  bool operator==(const Field&) const = default;
};

using Fields = std::vector<Field>;
// Field name to all its values, in record order.
using FieldMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// A line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxLine = 64 * 1024;

inline constexpr std::string_view kInvalidFieldFormat = "invalid field format";
inline constexpr std::string_view kLeftContinuation = "left continuation";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kLineTooLong = "line too long";

// Malformed input; msg is kInvalidFieldFormat or kLeftContinuation.
Error FormatErr(std::string_view msg);
bool isFormatErr(const Error& e);
// The end-of-input indication that Next returns when no field was left.
bool isEOF(const Error& e);

// A byte input stream.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 means end of input.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// Reads a descriptor it does not own.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;  // for error texts
};

// Opens a file read-only and closes it when destroyed.
class FileSource final : public Source {
 public:
  static Result<FileSource> open(const std::string& path);
  FileSource(FileSource&& o) noexcept;
  FileSource& operator=(FileSource&& o) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Splits input into lines at line feeds, drops one carriage return at a
// line's end, and fails on lines over kMaxLine instead of growing. An error
// is sticky: every later call returns it again.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data), memory_(true) {}
  explicit LineReader(Source& src) : src_(&src) {}

  struct Line {
    std::string_view text;  // valid until the next call
    bool end = false;       // no further line
  };
  Result<Line> next();

 private:
  Result<Line> nextInMemory();
  Result<Line> nextFromSource();
  Result<Line> fail(Error e);
  static std::string_view dropCR(std::string_view s);

  std::string_view data_;
  bool memory_ = false;
  std::size_t pos_ = 0;
  Source* src_ = nullptr;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  Error err_;
};

// Result of Reader::Next: the fields completed so far and the status. On
// failure status holds FormatErr, the input's error, or the end-of-input
// indication (isEOF) with no fields.
struct NextResult {
  Fields fields;
  Status status;

  bool ok() const { return status.ok(); }
  bool eof() const { return !status.ok() && isEOF(status.error()); }
};

class Reader {
 public:
  // In-memory input; data must outlive the reader.
  explicit Reader(std::string_view data) : lines_(data) {}
  // Streamed input; src must outlive the reader.
  explicit Reader(Source& src) : lines_(src) {}

  // The next record, in input order.
  NextResult Next();
  // Next as a map from each field name to its values; any error, the
  // end-of-input indication included, comes back as the error.
  Result<FieldMap> NextMapWithSlice();

 private:
  LineReader lines_;
};

}  // namespace tw::recfile
