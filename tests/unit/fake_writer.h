// In-memory stand-ins for the transport, for handler tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "http.h"

namespace tw::test {

// Records what a handler answers: status, headers and body bytes.
class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }

  void writeHeader(int status) override {
    if (status_ != 0) {
      ++extraWriteHeaders;  // a handler must answer once
      return;
    }
    status_ = status;
  }

  bool write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    body.append(data);
    return true;
  }

  // Reads with pread so the file offset of fd stays untouched, as sendfile does.
  bool sendFile(int fd, uint64_t offset, uint64_t len) override {
    if (status_ == 0) writeHeader(200);
    char buf[8192];
    while (len > 0) {
      size_t want = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
      ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  Headers headers;
  std::string body;
  int extraWriteHeaders = 0;

 private:
  int status_ = 0;
};

// A request body held in memory, handed out in chunks of at most chunk bytes.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data, size_t chunk = 1 << 16) : data_(std::move(data)), chunk_(chunk) {}

  Result<size_t> read(char* buf, size_t len) override {
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace tw::test
