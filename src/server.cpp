#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "log.h"
#include "settings.h"
#include "unique_fd.h"

namespace tw {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

Error timeoutError() { return Error{"i/o timeout", ETIMEDOUT}; }
Error closedError() { return Error{"use of closed connection", ECANCELED}; }

// Waits until fd is ready for events or the deadline passes.
Status waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return timeoutError();
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r > 0) return {};  // readiness or an error state: the next call reports which
    if (r < 0 && errno != EINTR) return sysError("poll", "");
  }
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN + 1] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const int port = ntohs(in6->sin6_port);
    // Dual-stack sockets see IPv4 clients as ::ffff:a.b.c.d; show them as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

// A connected TCP socket in non-blocking mode; deadlines are kept with poll.
class TCPStream : public ByteStream {
 public:
  TCPStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

  Result<size_t> readSome(char* buf, size_t len) override {
    for (;;) {
      if (interrupted_) return closedError();
      ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read tcp", remote_);
      if (auto st = waitReady(fd_.get(), POLLIN, readDeadline_); !st) return st.error();
    }
  }

  Result<size_t> writeSome(const char* data, size_t len) override {
    for (;;) {
      if (interrupted_) return closedError();
      ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write tcp", remote_);
      if (auto st = waitReady(fd_.get(), POLLOUT, writeDeadline_); !st) return st.error();
    }
  }

  Result<size_t> sendFile(int fd, uint64_t offset, size_t len) override {
#ifdef __linux__
    for (;;) {
      if (interrupted_) return closedError();
      off_t off = static_cast<off_t>(offset);
      ssize_t n = ::sendfile(fd_.get(), fd, &off, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) return Error{"sendfile unsupported", ENOSYS};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("sendfile", remote_);
      if (auto st = waitReady(fd_.get(), POLLOUT, writeDeadline_); !st) return st.error();
    }
#else
    return ByteStream::sendFile(fd, offset, len);
#endif
  }

  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }

  void setCork(bool on) override {
    int v = on ? 1 : 0;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void interrupt() override {
    interrupted_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);  // wakes a poll in the connection's thread
  }

  void closeWrite() override { ::shutdown(fd_.get(), SHUT_WR); }

  std::string remoteAddr() const override { return remote_; }

 private:
  UniqueFd fd_;
  std::string remote_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
};

// ---- TLS ----

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the oldest queued OpenSSL error (the root cause), clearing the queue.
std::string takeSSLError() {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// Offers HTTP/1.1 only; a client that asks for other protocols alone gets no ALPN answer.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// TLS over a connected non-blocking TCP socket, driven directly on the
// descriptor so that every handshake step, read and write keeps the same
// poll deadlines as plain TCP. The handshake runs on the first read.
class TLSStream : public ByteStream {
 public:
  TLSStream(UniqueFd fd, std::string remote, std::unique_ptr<SSL, SSLFree> ssl)
      : fd_(std::move(fd)), remote_(std::move(remote)), ssl_(std::move(ssl)) {
    SSL_set_fd(ssl_.get(), fd_.get());
    SSL_set_accept_state(ssl_.get());
  }

  Result<size_t> readSome(char* buf, size_t len) override {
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
      if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
      if (auto st = waitFor(err, readDeadline_, "read tls"); !st) return st.error();
    }
  }

  Result<size_t> writeSome(const char* data, size_t len) override {
    for (;;) {
      if (interrupted_) return closedError();
      size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_.get(), data, len, &n);
      if (r == 1) return n;
      int err = SSL_get_error(ssl_.get(), r);
      if (auto st = waitFor(err, writeDeadline_, "write tls"); !st) return st.error();
    }
  }

  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }

  void interrupt() override {
    interrupted_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);  // never touches the SSL object, which is not thread-safe
  }

  // Sends close_notify, as much as the socket takes at once, then the FIN.
  void closeWrite() override {
    if (handshakeDone_ && !interrupted_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ::shutdown(fd_.get(), SHUT_WR);
  }

  std::string remoteAddr() const override { return remote_; }
  bool tls() const override { return true; }

 private:
  Status handshake() {
    for (;;) {
      if (interrupted_) return closedError();
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (r == 1) {
        handshakeDone_ = true;
        return {};
      }
      Status st = waitFor(SSL_get_error(ssl_.get(), r), readDeadline_, "tls");
      if (!st) {
        // A client that connects and leaves without a word is not worth a line.
        if (!(st.error().msg == "EOF" && BIO_number_read(SSL_get_rbio(ssl_.get())) == 0))
          TW_LOG("http: TLS handshake error from", remote_ + ":", st.error());
        return st;
      }
    }
  }

  // Waits until OpenSSL can make progress after err, or fails with err's cause.
  Status waitFor(int err, Clock::time_point deadline, const char* op) {
    if (err == SSL_ERROR_WANT_READ) return waitReady(fd_.get(), POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return waitReady(fd_.get(), POLLOUT, deadline);
    if (interrupted_) return closedError();
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return Error{"EOF", 0};
    if (err == SSL_ERROR_SYSCALL) return sysError(op, remote_);
    return Error{std::string(op) + ": " + takeSSLError(), EPROTO};
  }

  UniqueFd fd_;
  std::string remote_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  bool handshakeDone_ = false;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
};

// The server context: the certificate file may hold a chain, leaf first.
Result<std::unique_ptr<SSL_CTX, SSLCtxFree>> loadTLSContext(const std::string& certFile,
                                                            const std::string& keyFile) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return makeError("tls: " + takeSSLError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return makeError("tls: certificate " + certFile + ": " + takeSSLError());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return makeError("tls: private key " + keyFile + ": " + takeSSLError());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return makeError("tls: private key does not match public key");
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that drops the TCP connection without close_notify ends the stream as EOF does.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  return ctx;
}

// Beast's SyncReadStream over a ByteStream.
class BeastReadStream {
 public:
  explicit BeastReadStream(ByteStream& s) : s_(s) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.readSome(static_cast<char*>(b.data()), b.size());
      if (!n) {
        ec = boost::system::error_code(n.error().code ? n.error().code : EIO,
                                       boost::system::system_category());
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ByteStream& s_;
};

using RequestParser = http::request_parser<http::buffer_body>;

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

// Field values must not smuggle in lines of their own.
std::string sanitizeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    // A NUL would cut every file-system path built from this one short.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits the request target into path and query; absolute-form targets
// ("http://host/path") are reduced to their path.
bool splitTarget(std::string_view target, Request& r) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      r.rawQuery = std::string(target.substr(1));
      r.path = "/";
      return true;
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  return percentDecode(rawPath, r.path);
}

constexpr size_t kBufferBeforeStreaming = 64 * 1024;
constexpr size_t kMaxDrain = 256 * 1024;
constexpr uint32_t kHeaderLimit = 1 << 20;

class ConnWriter;

// The body of the request being served, read through the connection's parser.
class ParserBody : public BodyReader {
 public:
  ParserBody(ByteStream& s, beast::flat_buffer& buf, RequestParser& p,
             std::function<Status()> beforeFirstRead)
      : stream_(s), buf_(buf), parser_(p), beforeFirstRead_(std::move(beforeFirstRead)) {}

  Result<size_t> read(char* out, size_t len) override {
    if (failed_) return *failed_;
    if (parser_.is_done() || len == 0) return size_t{0};
    if (beforeFirstRead_) {
      auto hook = std::move(beforeFirstRead_);
      beforeFirstRead_ = nullptr;
      if (auto st = hook(); !st) return fail(st.error());
    }
    BeastReadStream in(stream_);
    while (!parser_.is_done()) {
      parser_.get().body().data = out;
      parser_.get().body().size = len;
      boost::system::error_code ec;
      http::read(in, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = len - parser_.get().body().size;
      if (ec) return fail(Error{"read request body: " + ec.message(), ec.value()});
      if (n > 0) return n;
    }
    return size_t{0};
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_.has_value(); }
  bool started() const { return !beforeFirstRead_; }

  // Reads and drops what the handler left, up to limit bytes.
  bool drain(size_t limit) {
    char scratch[16 * 1024];
    size_t total = 0;
    while (!done() && total <= limit) {
      auto n = read(scratch, sizeof scratch);
      if (!n) return false;
      total += *n;
    }
    return done();
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    return e;
  }

  ByteStream& stream_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  std::function<Status()> beforeFirstRead_;
  std::optional<Error> failed_;
};

class EmptyBody : public BodyReader {
 public:
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
};

// The response of one request. Small bodies are buffered so that they get a
// Content-Length; larger ones are streamed chunked (HTTP/1.1) or delimited by
// closing the connection (HTTP/1.0).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ByteStream& s, const Request& r, bool keepAlive, const ConnState* state)
      : stream_(s), head_(r.method == "HEAD"), version_(r.version), keepAlive_(keepAlive), state_(state) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status >= 100 && status <= 999 ? status : 500;
    snapshot_ = headers_;
    auto cl = snapshot_.get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      std::string v(cl);
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end && *end == 0 && v[0] >= '0' && v[0] <= '9')
        declared_ = static_cast<int64_t>(n);
      else
        snapshot_.del("Content-Length");
    }
  }

  bool write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (failed_) return false;
    if (!bodyAllowedForStatus(status_)) return false;
    if (!reserve(data.size())) return false;
    if (head_ || data.empty()) return true;
    if (!headSent_) {
      buffered_.append(data);
      if (buffered_.size() <= kBufferBeforeStreaming) return true;
      return sendHead(false) && flushBuffered();
    }
    return writeBody(data);
  }

  bool sendFile(int fd, uint64_t offset, uint64_t len) override {
    if (status_ == 0) writeHeader(200);
    if (failed_) return false;
    if (!bodyAllowedForStatus(status_)) return false;
    if (!reserve(len)) return false;
    if (head_ || len == 0) return true;
    const bool cork = !headSent_;
    if (cork) stream_.setCork(true);
    bool ok = (headSent_ || (sendHead(false) && flushBuffered())) && (!chunked_ || put(chunkHeader(len))) &&
              copyFile(fd, offset, len) && (!chunked_ || put("\r\n"));
    if (cork) stream_.setCork(false);
    return ok;
  }

  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Completes the response after the handler returned.
  void finish() {
    if (status_ == 0) writeHeader(200);
    if (failed_) return;
    if (!headSent_) {
      if (!sendHead(true) || !flushBuffered()) return;
    }
    if (chunked_) put("0\r\n\r\n");
    if (declared_ >= 0 && !head_ && bodyAllowedForStatus(status_) &&
        written_ < static_cast<uint64_t>(declared_))
      closeAfter_ = true;  // the client waits for bytes that will never come
  }

  // Sends "100 Continue" when the client asked for it and no answer went out yet.
  Status sendContinue() {
    if (headSent_) return {};
    continued_ = true;
    return writeAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n");
  }

  bool failed() const { return failed_; }
  bool closeAfter() const { return closeAfter_ || failed_; }
  bool responded() const { return headSent_; }
  bool continued() const { return continued_; }
  void forceClose() { closeAfter_ = true; }

 private:
  bool reserve(uint64_t n) {
    if (declared_ >= 0 && written_ + n > static_cast<uint64_t>(declared_)) return false;
    written_ += n;
    return true;
  }

  static std::string chunkHeader(uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx\r\n", static_cast<unsigned long long>(n));
    return buf;
  }

  bool put(std::string_view data) {
    if (failed_) return false;
    if (auto st = writeAll(stream_, data); !st) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool writeBody(std::string_view data) {
    if (!chunked_) return put(data);
    std::string chunk = chunkHeader(data.size());
    chunk.append(data);
    chunk += "\r\n";
    return put(chunk);
  }

  bool flushBuffered() {
    if (buffered_.empty()) return true;
    std::string data = std::move(buffered_);
    buffered_.clear();
    return writeBody(data);
  }

  bool copyFile(int fd, uint64_t offset, uint64_t len) {
    while (len > 0) {
      // Chunks of 2 MiB, as nginx sends them: the receiver copies data that is
      // still in the cache, and one large file cannot hog the socket queue.
      size_t want = static_cast<size_t>(std::min<uint64_t>(len, 2 << 20));
      auto n = stream_.sendFile(fd, offset, want);
      if (!n && n.error().code == ENOSYS) return copyFileByReading(fd, offset, len);
      if (!n || *n == 0) {  // an error, or the file shrank under us
        failed_ = true;
        return false;
      }
      offset += *n;
      len -= *n;
    }
    return true;
  }

  bool copyFileByReading(int fd, uint64_t offset, uint64_t len) {
    std::vector<char> buf(64 * 1024);
    while (len > 0) {
      ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(len, buf.size()), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      if (!put(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // Writes the status line and the header fields; final means the handler is
  // done, so a body still in the buffer is the whole body.
  bool sendHead(bool final) {
    headSent_ = true;
    Headers& h = snapshot_;
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    h.del("Transfer-Encoding");
    if (bodyAllowed && declared_ < 0) {
      if (final) {
        if (!head_ || written_ > 0) h.set("Content-Length", std::to_string(written_));
      } else if (version_ >= 11) {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;  // an HTTP/1.0 client reads to the end of the connection
      }
    }
    if (!bodyAllowed) h.del("Transfer-Encoding");
    const bool closing = closeAfter_ || !keepAlive_ || (state_ && state_->closing());
    if (closing) {
      closeAfter_ = true;
      h.set("Connection", "close");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }
    if (!h.has("Date")) h.set("Date", httpDate(std::time(nullptr)));

    std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
    auto reason = http::obsolete_reason(static_cast<http::status>(status_));
    out += reason.empty() || reason == "<unknown-status>" ? "status code " + std::to_string(status_)
                                                          : std::string(reason);
    out += "\r\n";
    for (const auto& f : h.fields()) {
      if (!validFieldName(f.name)) continue;
      out += f.name;
      out += ": ";
      out += sanitizeFieldValue(f.value);
      out += "\r\n";
    }
    out += "\r\n";
    // The common case (small body, known length) goes out in one write.
    if (final && !chunked_ && !buffered_.empty()) {
      out += buffered_;
      buffered_.clear();
    }
    return put(out);
  }

  ByteStream& stream_;
  const bool head_;
  const unsigned version_;
  const bool keepAlive_;
  const ConnState* state_;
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
};

void lingeringClose(ByteStream& s);

// Answers a request we could not parse, then closes the connection.
void answerBadRequest(ByteStream& s, int status, std::string_view text) {
  s.setWriteDeadline(Clock::now() + 60s);
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + body +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (writeAll(s, out)) lingeringClose(s);
}

bool isQuietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == http::error::partial_message || ec.category() == boost::system::system_category();
}

// Waits for the first byte of the next request; false when the client is gone.
bool awaitRequest(ByteStream& s, beast::flat_buffer& buf, Clock::time_point deadline) {
  if (buf.size() > 0) return true;
  s.setReadDeadline(deadline);
  auto space = buf.prepare(4096);
  auto n = s.readSome(static_cast<char*>(space.data()), space.size());
  if (!n || *n == 0) return false;
  buf.commit(*n);
  return true;
}

// A close after a response: stop sending, then give the client a moment to
// read it before unread input of ours would turn the close into a reset.
void lingeringClose(ByteStream& s) {
  s.closeWrite();
  s.setReadDeadline(Clock::now() + 500ms);
  char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    auto n = s.readSome(scratch, sizeof scratch);
    if (!n || *n == 0) break;
  }
}

// Serves one request whose first byte is in buf. Returns true when the
// connection may carry another request.
bool serveOneRequest(ByteStream& s, beast::flat_buffer& buf, const Mux& mux, const ConnConfig& cfg,
                     ConnState* state, Clock::time_point readDeadline) {
  s.setReadDeadline(readDeadline);
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  BeastReadStream in(s);
  boost::system::error_code ec;
  http::read_header(in, buf, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit)
      answerBadRequest(s, 431, "Request Header Fields Too Large");
    else if (!isQuietEnd(ec))
      answerBadRequest(s, 400, "Bad Request");
    return false;
  }
  s.setWriteDeadline(Clock::now() + cfg.writeTimeout);

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.remoteAddr = s.remoteAddr();
  req.tls = s.tls();
  if (req.version != 10 && req.version != 11) {
    answerBadRequest(s, 505, "HTTP Version Not Supported");
    return false;
  }
  if (!splitTarget(req.target, req)) {
    answerBadRequest(s, 400, "Bad Request");
    return false;
  }
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  const bool keepAlive = cfg.keepAlive && msg.keep_alive();

  ConnWriter w(s, req, keepAlive, state);
  const bool expectContinue =
      req.version >= 11 && equalsIgnoreCase(req.headers.get("Expect"), "100-continue") && !parser.is_done();
  ParserBody body(s, buf, parser,
                  expectContinue ? std::function<Status()>([&w] { return w.sendContinue(); })
                                 : std::function<Status()>());
  EmptyBody none;
  req.body = parser.is_done() ? static_cast<BodyReader*>(&none) : &body;

  try {
    mux.serve(w, req);
  } catch (const std::exception& e) {
    TW_LOG("error", req.remoteAddr, "handler", req.target, e.what());
    if (!w.responded()) httpError(w, "internal server error", 500);
    w.forceClose();
  }
  w.finish();
  if (w.failed()) return false;

  bool reusable = keepAlive && !w.closeAfter();
  if (reusable && !body.done()) {
    // A client still waiting for "100 Continue" will not send the body: close instead.
    if ((expectContinue && !w.continued()) || body.failed() || !body.drain(kMaxDrain)) reusable = false;
  }
  if (!reusable) lingeringClose(s);
  return reusable;
}

}  // namespace

Result<size_t> ByteStream::sendFile(int, uint64_t, size_t) { return Error{"sendfile unsupported", ENOSYS}; }

Status writeAll(ByteStream& s, std::string_view data) {
  while (!data.empty()) {
    auto n = s.writeSome(data.data(), data.size());
    if (!n) return n.error();
    if (*n == 0) return makeError("write: no progress");
    data.remove_prefix(*n);
  }
  return {};
}

bool ConnState::beginRequest() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  active_ = true;
  return true;
}

bool ConnState::endRequest() {
  std::lock_guard lock(mu_);
  active_ = false;
  return !closing_;
}

bool ConnState::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool ConnState::closeWhenIdle() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (active_) return false;
  stream_.interrupt();
  return true;
}

void serveConnection(ByteStream& s, const Mux& mux, const ConnConfig& cfg, ConnState* state) {
  try {
    beast::flat_buffer buf;
    // The first request's limit runs from the connection's start; later ones
    // from their first byte, after an idle wait of the same length.
    Clock::time_point idleDeadline = Clock::now() + cfg.readTimeout;
    Clock::time_point readDeadline = idleDeadline;
    for (bool first = true;; first = false) {
      if (!awaitRequest(s, buf, idleDeadline)) return;
      if (!first) readDeadline = Clock::now() + cfg.readTimeout;
      if (state && !state->beginRequest()) return;
      if (!serveOneRequest(s, buf, mux, cfg, state, readDeadline)) return;
      if (state && !state->endRequest()) return;
      idleDeadline = Clock::now() + cfg.readTimeout;
    }
  } catch (const std::exception& e) {
    TW_LOG("error", s.remoteAddr(), "connection", e.what());
  }
}

// ---- the TCP server ----

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Mux& m, ConnConfig c) : mux(m), cfg(c) {}

  struct Conn {
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<ConnState> state;
  };

  const Mux& mux;
  const ConnConfig cfg;
  UniqueFd listener;
  UniqueFd wakeRead, wakeWrite;
  std::string boundAddr;
  int maxClients = 1;

  std::mutex mu;
  std::condition_variable cv;
  int slotsUsed = 0;
  int live = 0;  // connection threads not yet finished
  bool stopping = false;
  bool serving = false;
  bool listenerClosed = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  std::unique_ptr<SSL_CTX, SSLCtxFree> tls;  // set while serving TLS

  bool takeSlot() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || slotsUsed < maxClients; });
    if (stopping) return false;
    ++slotsUsed;
    return true;
  }

  void freeSlot() {
    std::lock_guard lock(mu);
    --slotsUsed;
    cv.notify_all();
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  // Sleeps for d unless shutdown begins; false when it did.
  bool pauseUnlessStopping(std::chrono::milliseconds d) {
    pollfd pfd{wakeRead.get(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(d.count()));
    std::lock_guard lock(mu);
    return !stopping;
  }

  void closeListener() {
    std::lock_guard lock(mu);
    listener.reset();
    listenerClosed = true;
    cv.notify_all();
  }

  void runConnection(uint64_t id, std::shared_ptr<Conn> conn) {
    blockTerminationSignals();
    serveConnection(*conn->stream, mux, cfg, conn->state.get());
    {
      std::lock_guard lock(mu);
      conns.erase(id);  // from here on shutdown cannot reach the stream
    }
    conn->state.reset();
    conn->stream.reset();  // closes the socket
    std::lock_guard lock(mu);
    --slotsUsed;
    --live;
    auto it = threads.find(id);
    if (it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
    cv.notify_all();
  }

  // Registers and starts a connection, unless shutdown began meanwhile.
  void startConnection(UniqueFd fd, std::string remote) {
    auto conn = std::make_shared<Conn>();
    if (tls) {
      std::unique_ptr<SSL, SSLFree> ssl(SSL_new(tls.get()));
      if (!ssl) {
        TW_LOG("error", remote, "accept", "tls:", takeSSLError());
        freeSlot();
        return;
      }
      conn->stream = std::make_unique<TLSStream>(std::move(fd), std::move(remote), std::move(ssl));
    } else {
      conn->stream = std::make_unique<TCPStream>(std::move(fd), std::move(remote));
    }
    conn->state = std::make_unique<ConnState>(*conn->stream);
    std::lock_guard lock(mu);
    if (stopping) {
      --slotsUsed;
      cv.notify_all();
      return;
    }
    uint64_t id = nextId++;
    try {
      threads.emplace(id,
                      std::thread([self = shared_from_this(), id, conn] { self->runConnection(id, conn); }));
    } catch (const std::system_error& e) {
      TW_LOG("error", conn->stream->remoteAddr(), "accept", e.what());
      --slotsUsed;
      cv.notify_all();
      return;
    }
    conns.emplace(id, conn);
    ++live;
  }

  Status acceptLoop() {
    auto backoff = 5ms;
    for (;;) {
      if (!takeSlot()) break;
      pollfd pfds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      int r = ::poll(pfds, 2, -1);
      if (r < 0 && errno != EINTR) {
        freeSlot();
        return sysError("poll", boundAddr);
      }
      if (pfds[1].revents) {
        freeSlot();
        break;
      }
      if (r <= 0 || !pfds[0].revents) {
        freeSlot();
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd =
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        freeSlot();
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO)
          continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          TW_LOG("error", "accept", boundAddr, sysError("accept", boundAddr, err), "retrying");
          if (!pauseUnlessStopping(backoff)) break;
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
          continue;
        }
        closeListener();
        return sysError("accept", boundAddr, err);
      }
      backoff = 5ms;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      joinFinished();
      startConnection(UniqueFd(fd), formatAddr(reinterpret_cast<sockaddr*>(&ss)));
    }
    closeListener();
    return {};
  }
};

namespace {

struct HostPort {
  std::string host, port;
};

Result<HostPort> splitHostPort(const std::string& addr) {
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return makeError("address " + addr + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return makeError("address " + addr + ": missing port in address");
    hp.host = addr.substr(1, close - 1);
    hp.port = addr.substr(close + 2);
    return hp;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return makeError("address " + addr + ": missing port in address");
  hp.host = addr.substr(0, colon);
  hp.port = addr.substr(colon + 1);
  if (hp.host.find(':') != std::string::npos)
    return makeError("address " + addr + ": too many colons in address");
  return hp;
}

Result<UniqueFd> listenOn(const sockaddr* sa, socklen_t len, const std::string& bind) {
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("listen tcp " + bind + ": socket", "");
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]" and an empty host take IPv4 clients too.
  if (sa->sa_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), sa, len) < 0)
    return Error{"listen tcp " + bind + ": bind: " + std::strerror(errno), errno};
  if (::listen(fd.get(), SOMAXCONN) < 0)
    return Error{"listen tcp " + bind + ": listen: " + std::strerror(errno), errno};
  return fd;
}

}  // namespace

Server::Server(const Mux& mux, ConnConfig cfg) : impl_(std::make_shared<Impl>(mux, cfg)) {}

Server::~Server() {
  std::unique_lock lock(impl_->mu);
  if (impl_->live == 0) {
    lock.unlock();
    impl_->joinFinished();
    for (auto& [id, t] : impl_->threads) t.join();
    return;
  }
  // Connections outlived a failed shutdown; they keep Impl alive themselves.
  for (auto& t : impl_->finished) t.detach();
  for (auto& [id, t] : impl_->threads) t.detach();
}

Status Server::listen(const std::string& bind, int maxClients) {
  if (maxClients < 1) return makeError("-maxclients must be at least 1");
  auto hp = splitHostPort(bind);
  if (!hp) return makeError("listen tcp " + bind + ": " + hp.error().msg);
  Result<UniqueFd> fd = makeError("no address");
  if (hp->host.empty() || hp->host == "::") {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
    if (rc != 0)
      return makeError("listen tcp " + bind + ": lookup port " + hp->port + ": " + ::gai_strerror(rc));
    any6.sin6_port = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
    ::freeaddrinfo(res);
    fd = listenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, bind);
    if (!fd && hp->host.empty() && fd.error().code == EAFNOSUPPORT) {  // a host without IPv6
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_port = any6.sin6_port;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      fd = listenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4, bind);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
    if (rc != 0) return makeError("listen tcp " + bind + ": lookup " + hp->host + ": " + ::gai_strerror(rc));
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next)
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    fd = listenOn(pick->ai_addr, pick->ai_addrlen, bind);
    ::freeaddrinfo(res);
  }
  if (!fd) return fd.error();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) return sysError("pipe", "");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);

  std::lock_guard lock(impl_->mu);
  impl_->wakeRead.reset(pipefd[0]);
  impl_->wakeWrite.reset(pipefd[1]);
  impl_->listener = std::move(*fd);
  impl_->boundAddr = formatAddr(reinterpret_cast<sockaddr*>(&ss));
  impl_->maxClients = maxClients;
  return {};
}

std::string Server::localAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listener) return makeError("serve: not listening");
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  return impl_->acceptLoop();
}

Status Server::serveTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = loadTLSContext(certFile, keyFile);
  if (!ctx) return ctx.error();
  {
    std::lock_guard lock(impl_->mu);
    impl_->tls = std::move(*ctx);
  }
  return serve();
}

Status Server::shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  if (s.wakeWrite) (void)!::write(s.wakeWrite.get(), "x", 1);
  if (s.serving)
    s.cv.wait_until(lock, deadline, [&] { return s.listenerClosed; });
  else
    s.listener.reset();
  // Idle connections close now; busy ones close themselves after their response.
  for (auto& [id, conn] : s.conns) conn->state->closeWhenIdle();
  if (!s.cv.wait_until(lock, deadline, [&] { return s.live == 0; }))
    return makeError("shutdown: " + std::to_string(s.live) + " connections still busy after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  lock.unlock();
  s.joinFinished();
  return {};
}

}  // namespace tw
