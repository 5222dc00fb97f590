/*
 * Runs the server side of a TLS session directly on a non-blocking socket. Each operation is tried
 * first; when OpenSSL wants input or output, waitFor polls in that direction and the loop tries
 * again. readAvailable is the path that does not wait, and it shares handshakeDone_ with readSome,
 * so a handshake begun on one can be finished on the other. The OpenSSL error queue belongs to the
 * thread, not the session, so it is cleared before each I/O call: SSL_get_error would otherwise
 * take a stale entry for a new failure.
 */
#include "tls_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace tw {

std::string takeSSLError() {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(first);
  // Some error codes have no reason text; those are formatted with their number instead.
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

namespace {

// Offers HTTP/1.1 only; a client that asks for other protocols alone gets no ALPN answer.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN names carry a length byte in front, here 8. sizeof also counts the literal's closing NUL,
  // hence the minus 1 below, which leaves 9 bytes.
  static const unsigned char kHTTP11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  // Without a common protocol OpenSSL may still set selected, so it is passed on to out only after
  // a negotiated result.
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<SSLCtxPtr> loadTLSContext(const std::string& certFile, const std::string& keyFile) {
  // Errors left by earlier calls on this thread would otherwise be reported as the cause of a
  // failure here.
  ERR_clear_error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return makeError("tls: " + takeSSLError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return makeError("tls: certificate " + certFile + ": " + takeSSLError());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return makeError("tls: private key " + keyFile + ": " + takeSSLError());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return makeError("tls: private key does not match public key");
  // An idle connection keeps no record buffers: thousands may wait between requests.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // A client that drops the TCP connection without close_notify ends the stream as EOF does.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  return ctx;
}

TLSStream::TLSStream(UniqueFd fd, std::string remote, SSLPtr ssl)
    : fd_(std::move(fd)), remote_(std::move(remote)), ssl_(std::move(ssl)) {
  // The SSL object uses the descriptor without owning it; fd_ closes it. ssl_ is declared after
  // fd_ and so is destroyed first, while the descriptor is still open.
  SSL_set_fd(ssl_.get(), fd_.get());
  SSL_set_accept_state(ssl_.get());
}

Result<size_t> TLSStream::readSome(char* buf, size_t len) {
  if (!handshakeDone_) {
    if (auto st = handshake(); !st) return st.error();
  }
  for (;;) {
    if (interrupted_) return closedError();
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_.get(), buf, len, &n);
    if (r == 1) return n;
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};  // close_notify
    // End of input without close_notify. It has to be caught before waitFor, which would turn it
    // into an "EOF" error.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
    // The poll direction comes from err, not from the operation: a read may have to send protocol
    // data first, and still keeps the read deadline.
    if (auto st = waitFor(err, readDeadline_, "read tls"); !st) return st.error();
  }
}

Result<size_t> TLSStream::writeSome(const char* data, size_t len) {
  for (;;) {
    if (interrupted_) return closedError();
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_.get(), data, len, &n);
    // Partial writes are enabled, so n may be less than len and the caller has to send the rest. A
    // retry in this loop repeats the same data and len, as OpenSSL requires.
    if (r == 1) return n;
    int err = SSL_get_error(ssl_.get(), r);
    if (auto st = waitFor(err, writeDeadline_, "write tls"); !st) return st.error();
  }
}

void TLSStream::interrupt() {
  interrupted_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);  // never touches the SSL object, which is not thread-safe
}

void TLSStream::closeWrite() {
  // close_notify needs a finished handshake. The result is ignored, so the queue is cleared again
  // afterwards to keep a failure here from showing up in a later call on this thread.
  if (handshakeDone_ && !interrupted_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_WR);
}

Status TLSStream::handshake() {
  for (;;) {
    if (interrupted_) return closedError();
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      handshakeDone_ = true;
      return {};
    }
    // The read deadline covers the whole handshake, including the steps that wait to send.
    Status st = waitFor(SSL_get_error(ssl_.get(), r), readDeadline_, "tls");
    if (!st) {
      logHandshakeFailure(st.error());
      return st;
    }
  }
}

// "EOF" is the message waitFor gives for a closed connection; together with a count of zero bytes
// read it marks a client that sent nothing.
void TLSStream::logHandshakeFailure(const Error& e) {
  // A client that connects and leaves without a word is not worth a line.
  if (!(e.msg == "EOF" && BIO_number_read(SSL_get_rbio(ssl_.get())) == 0))
    TW_LOG("http: TLS handshake error from", remote_ + ":", e);
}

std::optional<TLSStream::Pump> TLSStream::handshakeStep() {
  if (handshakeDone_) return std::nullopt;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    handshakeDone_ = true;
    return std::nullopt;
  }
  int err = SSL_get_error(ssl_.get(), r);
  // Nothing is lost by returning here: the SSL object keeps the handshake state, and the next call
  // carries on from it.
  if (err == SSL_ERROR_WANT_READ) return Pump::NeedInput;
  if (err == SSL_ERROR_WANT_WRITE) return Pump::MustWrite;
  Status st = waitFor(err, readDeadline_, "tls");  // not a wait: err is a failure
  logHandshakeFailure(st ? Error{"EOF", 0} : st.error());
  return Pump::Ended;
}

TLSStream::Pump TLSStream::readAvailable(std::string& out, size_t bound) {
  if (interrupted_) return Pump::Ended;
  if (auto p = handshakeStep()) return *p;
  char buf[16 * 1024];
  // bound includes what out already holds: with bound 20000 and 15000 bytes in out, the next read
  // asks for at most 5000.
  while (out.size() < bound) {
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_.get(), buf, std::min(sizeof buf, bound - out.size()), &n);
    if (r == 1) {
      out.append(buf, n);
      continue;
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) return Pump::NeedInput;
    if (err == SSL_ERROR_WANT_WRITE) return Pump::MustWrite;
    // Bytes appended before the end stay in out, so the caller may still find input there.
    return Pump::Ended;  // close_notify, EOF or a broken record
  }
  // Reached when out holds bound bytes, so more input may still be waiting in OpenSSL or in the
  // socket.
  return Pump::NeedInput;
}

Status TLSStream::waitFor(int err, Clock::time_point deadline, const char* op) {
  if (err == SSL_ERROR_WANT_READ) return waitReady(fd_.get(), POLLIN, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return waitReady(fd_.get(), POLLOUT, deadline);
  // interrupt() shuts the socket down, which OpenSSL reports like an end of input or an error; the
  // flag is tested first so that the caller sees the real cause.
  if (interrupted_) return closedError();
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return Error{"EOF", 0};
  if (err == SSL_ERROR_SYSCALL) return sysError(op, remote_);
  return Error{std::string(op) + ": " + takeSSLError(), EPROTO};
}

}  // namespace tw
