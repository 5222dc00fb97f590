// The framing of one HTTP/1.x response on a ByteStream: the status line and
// header fields, then a body with a Content-Length, chunked, or delimited by
// closing the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "conn_state.h"
#include "http.h"
#include "stream.h"

namespace tw {

// The reason phrase of a status line ("Not Found"); handed in, so that the
// framing does not depend on the parser library that knows the table.
using ReasonPhrase = std::string (*)(int status);

// The response of one request. Small bodies are buffered so that they get a
// Content-Length; larger ones are streamed chunked (HTTP/1.1) or delimited by
// closing the connection (HTTP/1.0).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ByteStream& s, const Request& r, bool keepAlive, const ConnState* state, ReasonPhrase reason)
      : stream_(s),
        head_(r.method == "HEAD"),
        version_(r.version),
        keepAlive_(keepAlive),
        state_(state),
        reason_(reason) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool sendFile(int fd, uint64_t offset, uint64_t len) override;
  bool sendGrowing(const std::shared_ptr<GrowingFile>& file) override;
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Completes the response after the handler returned.
  void finish();
  // Sends "100 Continue" when the client asked for it and no answer went out yet.
  Status sendContinue();

  bool failed() const { return failed_; }
  bool closeAfter() const { return closeAfter_ || failed_; }
  bool responded() const { return headSent_; }
  bool continued() const { return continued_; }
  // Body bytes handed to the connection (none for HEAD).
  uint64_t bodyBytes() const { return head_ ? 0 : written_; }
  void forceClose() { closeAfter_ = true; }

 private:
  // Checks n more body bytes against the declared length and counts them.
  bool reserve(uint64_t n);
  bool put(std::string_view data);
  bool writeBody(std::string_view data);
  bool flushBuffered();
  bool copyFile(int fd, uint64_t offset, uint64_t len);
  bool copyFileByReading(int fd, uint64_t offset, uint64_t len);
  // Writes the status line and the header fields; final means the handler is
  // done, so a body still in the buffer is the whole body.
  bool sendHead(bool final);
  std::string headBytes(bool final);
  bool sendWhole(std::string_view body);
  void chooseBodyFraming(bool final);
  void setConnectionField();
  std::string serializeHead() const;

  ByteStream& stream_;
  const bool head_;
  const unsigned version_;
  const bool keepAlive_;
  const ConnState* state_;
  const ReasonPhrase reason_;
  Headers headers_;
  Headers snapshot_;
  int status_ = 0;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string buffered_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool continued_ = false;
  bool growing_ = false;  // the stream ends the body from a growing file
};

}  // namespace tw
