// Writer of record files: one "Name: value" line per field, further value
// lines as "+ " continuation lines.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recfile/reader.h"
#include "result.h"

namespace tw::recfile {

// Bytes written and the first error.
struct WriteResult {
  std::size_t n = 0;
  Status status;

  bool ok() const { return status.ok(); }
};

// A byte output stream.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data or fails; n counts what was written before the failure.
  virtual WriteResult write(std::string_view data) = 0;
};

// Appends to a string; cannot fail.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  WriteResult write(std::string_view data) override;

 private:
  std::string* out_;
};

// Writes to a descriptor it does not own.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  WriteResult write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;  // for error texts
};

class Writer {
 public:
  // sink must outlive the writer.
  explicit Writer(Sink& sink) : sink_(&sink) {}
  // Appends to out, which must outlive the writer; writing cannot fail.
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Each field through WriteField, its value split at every line feed.
  // Stops at the first error. Never writes an empty line: a caller putting
  // several records into one stream writes the separating line itself.
  WriteResult WriteFields(const Fields& fields);
  // name, ": " and the first line without its leading spaces; then "+ " and
  // each further line. A line ending with a backslash gets one space so that
  // it does not read back as a continuation. An empty list writes one empty
  // value. Field names are not checked.
  WriteResult WriteField(std::string_view name, std::span<const std::string_view> lines);

 private:
  WriteResult put(std::string_view data);

  Sink* sink_ = nullptr;
  std::string* out_ = nullptr;  // set instead of sink_ for memory buffers
};

}  // namespace tw::recfile
