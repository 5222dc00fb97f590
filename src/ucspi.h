// The UCSPI-TCP transport: a super-server has accepted the TCP connection and
// started us with it on standard input (client to server) and standard output
// (server to client), and its addresses in TCPLOCALIP/PORT, TCPREMOTEIP/PORT.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "http.h"
#include "http_conn.h"
#include "result.h"
#include "stream.h"

namespace tw {

// Setting a UCSPIConn's read deadline to this instant cancels a pending read,
// which then returns the end of the stream. A fixed past instant (one second
// after the clock's epoch) that no real deadline takes.
inline constexpr Clock::time_point kReadDeadlineMarker{std::chrono::seconds(1)};

// An address taken from the environment; unset variables count as empty.
struct UCSPIAddr {
  std::string ip;
  std::string port;

  static UCSPIAddr fromEnv(const char* ipVar, const char* portVar);
  std::string Network() const { return "tcp"; }
  // ip and port joined by ":" as they are: an IPv6 address gets no brackets.
  std::string String() const { return ip + ":" + port; }
};

// The error of every acceptance after the first: "already accepted".
Error UCSPIAlreadyAccepted();
bool isUCSPIAlreadyAccepted(const Error& e);

// The connection over two descriptors (standard input and output in
// production); it owns and closes them. Deadlines are kept with poll, so
// they work on pipes, sockets and terminals; a regular file is always ready.
class UCSPIConn : public ByteStream {
 public:
  UCSPIConn(int in, int out);
  ~UCSPIConn() override;
  UCSPIConn(const UCSPIConn&) = delete;
  UCSPIConn& operator=(const UCSPIConn&) = delete;

  // Returns 0 (end of stream) at once when a cancellation token is queued.
  Result<size_t> readSome(char* buf, size_t len) override;
  Result<size_t> writeSome(const char* data, size_t len) override;
  // Safe from any thread. The marker instant first queues a cancellation
  // token: a pending read returns at once, else the next one does. Tokens
  // do not accumulate and queuing one never blocks.
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  void interrupt() override;
  // Half-close: a FIN on a socket, else standard output is closed.
  void closeWrite() override;
  // Closes standard input; on failure its error (standard output stays
  // open), else closes standard output and returns that result.
  Status close();

  // Read from the environment at each call.
  UCSPIAddr localAddr() const;
  UCSPIAddr remote() const;
  std::string remoteAddr() const override { return remote().String(); }

 private:
  enum class Kind { Socket, Fifo, Regular, Other };
  bool takeToken();
  Status waitReady(int fd, short events, const std::atomic<Clock::rep>& deadline, bool watchTokens);
  static Kind kindOf(int fd);

  int in_, out_;
  Kind inKind_, outKind_;
  bool inClosed_ = false, outClosed_ = false;
  // Capacity-one token queue: the flag is the queue, the pipe wakes a poll.
  std::atomic<bool> token_{false};
  int tokenPipe_[2] = {-1, -1};
  int wakePipe_[2] = {-1, -1};  // interrupt()
  std::atomic<bool> interrupted_{false};
  std::atomic<Clock::rep> readDeadline_, writeDeadline_;
};

// The single-connection listener.
class UCSPI {
 public:
  explicit UCSPI(int in = 0, int out = 1) : in_(in), out_(out) {}
  // The first call returns the connection; every later one UCSPIAlreadyAccepted().
  Result<std::unique_ptr<UCSPIConn>> accept();
  Status close() { return {}; }
  UCSPIAddr addr() const;

 private:
  int in_, out_;
  bool accepted = false;
};

// Open connections, with a wait until there are none.
class ConnCounter {
 public:
  void add(int delta);
  int value() const;
  void waitZero() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

enum class ConnEvent { New, Active, Idle, Hijacked, Closed };

// The connection-state hook of UCSPI mode: counts "new" up and "closed" down.
void connStater(ConnCounter& open, ConnEvent state);

// Serves the connections of listener until it reports UCSPIAlreadyAccepted
// (the normal end, success) and every accepted connection is closed; another
// acceptance failure is the error.
Status serveUCSPI(UCSPI& listener, const Mux& mux, const ConnConfig& cfg);

}  // namespace tw
