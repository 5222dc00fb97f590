// TLS over a TCP socket as a ByteStream, and the server's TLS context.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "stream.h"
#include "unique_fd.h"

namespace tw {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// The reason of the oldest queued OpenSSL error (the root cause), clearing the queue.
std::string takeSSLError();

// The server context from a certificate chain (PEM, leaf first) and its
// private key; ALPN offers "http/1.1" only.
Result<SSLCtxPtr> loadTLSContext(const std::string& certFile, const std::string& keyFile);

// TLS over a connected non-blocking TCP socket, driven directly on the
// descriptor so that every handshake step, read and write keeps the same
// poll deadlines as plain TCP. The handshake runs on the first read.
class TLSStream : public ByteStream {
 public:
  TLSStream(UniqueFd fd, std::string remote, SSLPtr ssl);

  Result<size_t> readSome(char* buf, size_t len) override;
  Result<size_t> writeSome(const char* data, size_t len) override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
  void interrupt() override;
  // Sends close_notify, as much as the socket takes at once, then the FIN.
  void closeWrite() override;
  std::string remoteAddr() const override { return remote_; }
  bool tls() const override { return true; }
  bool hasBufferedInput() const override { return SSL_has_pending(ssl_.get()) == 1; }
  int fd() const { return fd_.get(); }

  // What readAvailable found when it could go no further without waiting.
  enum class Pump {
    NeedInput,  // the socket has nothing more for now
    Ended,      // the client closed, or the handshake or the stream failed
    MustWrite,  // the handshake has to send first: let a thread drive it
  };
  // Without ever waiting (the event loop reads request heads this way):
  // advances the handshake, then appends the input that has arrived to out
  // until out holds bound bytes.
  Pump readAvailable(std::string& out, size_t bound);

 private:
  Status handshake();
  // One handshake step without waiting; nullopt once the handshake is done.
  std::optional<Pump> handshakeStep();
  void logHandshakeFailure(const Error& e);
  // Waits until OpenSSL can make progress after err, or fails with err's cause.
  Status waitFor(int err, Clock::time_point deadline, const char* op);

  UniqueFd fd_;
  std::string remote_;
  SSLPtr ssl_;
  bool handshakeDone_ = false;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tw
