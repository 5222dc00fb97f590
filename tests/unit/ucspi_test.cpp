#include "ucspi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Two pipes: the test writes the client's bytes into `client` and reads the
// server's from `server`; the connection owns the other ends.
struct PipePair {
  int client = -1, server = -1;
  int connIn = -1, connOut = -1;
  PipePair() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    connIn = a[0], client = a[1];
    server = b[0], connOut = b[1];
  }
  ~PipePair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void send(const std::string& s) const { ASSERT_EQ(::write(client, s.data(), s.size()), ssize_t(s.size())); }
  void closeClient() { ::close(std::exchange(client, -1)); }
  std::string receiveAll() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(server, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

std::string readOnce(UCSPIConn& c, Result<size_t>* result = nullptr) {
  char buf[64];
  auto n = c.readSome(buf, sizeof buf);
  if (result) *result = n;
  return n ? std::string(buf, *n) : "<" + n.error().msg + ">";
}

TEST(UCSPIAddrTest, StringJoinsIPAndPortAsTheyAre) {
  struct Case {
    const char* ip;
    const char* port;
    std::string want;
  } cases[] = {
      {"::1", "5000", "::1:5000"},  // no brackets around IPv6
      {"192.0.2.7", "40000", "192.0.2.7:40000"},
      {nullptr, nullptr, ":"},  // unset variables count as empty
      {"", "80", ":80"},
  };
  for (const auto& c : cases) {
    ScopedEnv ip("TW_TEST_IP", c.ip), port("TW_TEST_PORT", c.port);
    UCSPIAddr a = UCSPIAddr::fromEnv("TW_TEST_IP", "TW_TEST_PORT");
    EXPECT_EQ(a.String(), c.want);
    EXPECT_EQ(a.Network(), "tcp");
  }
}

TEST(UCSPIAddrTest, ConnectionReadsTheEnvironmentAtEachCall) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  {
    ScopedEnv ip("TCPREMOTEIP", "::1"), port("TCPREMOTEPORT", "5000");
    ScopedEnv lip("TCPLOCALIP", "127.0.0.1"), lport("TCPLOCALPORT", "8080");
    EXPECT_EQ(conn.remoteAddr(), "::1:5000");
    EXPECT_EQ(conn.localAddr().String(), "127.0.0.1:8080");
  }
  EXPECT_EQ(conn.remoteAddr(), ":");
}

TEST(UCSPITest, SecondAcceptFailsAtOnce) {
  PipePair p;
  UCSPI listener(p.connIn, p.connOut);
  auto first = listener.accept();
  ASSERT_TRUE(first.ok());
  for (int i = 0; i < 2; ++i) {
    auto again = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_EQ(again.wait_for(2s), std::future_status::ready) << "a later accept must not wait";
    auto r = again.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "already accepted");
    EXPECT_TRUE(isUCSPIAlreadyAccepted(r.error()));
  }
  EXPECT_TRUE(listener.close().ok());
  EXPECT_FALSE(isUCSPIAlreadyAccepted(makeError("already accepted")));
}

TEST(UCSPIConnTest, ReadsAndWritesTheTwoDescriptors) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  p.send("request");
  EXPECT_EQ(readOnce(conn), "request");
  ASSERT_TRUE(writeAll(conn, "response").ok());
  char buf[16];
  ASSERT_EQ(::read(p.server, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "response");
}

TEST(UCSPIConnTest, LargeWriteArrivesWhole) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  const std::string big(300000, 'y');
  auto reader = std::async(std::launch::async, [&] { return p.receiveAll(); });
  ASSERT_TRUE(writeAll(conn, big).ok());
  ASSERT_TRUE(conn.close().ok());
  EXPECT_EQ(reader.get(), big);
}

TEST(UCSPIConnTest, EndOfInputReadsAsZero) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  p.closeClient();
  Result<size_t> r = size_t{99};
  readOnce(conn, &r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

TEST(UCSPIConnTest, MarkerQueuesOneTokenThatEndsTheNextRead) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  p.send("data");
  // Tokens do not pile up, and queuing one never blocks.
  auto queued = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000; ++i) conn.setReadDeadline(kReadDeadlineMarker);
  });
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  conn.setReadDeadline(kNoDeadline);
  Result<size_t> r = size_t{99};
  EXPECT_EQ(readOnce(conn, &r), "");  // end of stream, though data is waiting
  EXPECT_EQ(readOnce(conn), "data");  // a single token only
}

TEST(UCSPIConnTest, OnlyTheMarkerCancelsAPendingRead) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  auto pending = std::async(std::launch::async, [&] {
    Result<size_t> r = size_t{99};
    readOnce(conn, &r);
    return r;
  });
  std::this_thread::sleep_for(50ms);        // the read is waiting now
  conn.setReadDeadline(Clock::now() - 1s);  // another past instant
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  conn.setReadDeadline(kReadDeadlineMarker);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(*r, 0u);
  // Bytes that come after the cancellation stay for a later read.
  conn.setReadDeadline(kNoDeadline);
  p.send("late");
  EXPECT_EQ(readOnce(conn), "late");
}

TEST(UCSPIConnTest, DeadlinesOnPipes) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  conn.setReadDeadline(Clock::now() + 50ms);
  Result<size_t> r = size_t{0};
  EXPECT_EQ(readOnce(conn, &r), "<i/o timeout>");
  EXPECT_EQ(r.error().code, ETIMEDOUT);

  // Nobody reads the server's pipe: the write stops at the deadline.
  conn.setWriteDeadline(Clock::now() + 100ms);
  const auto start = Clock::now();
  auto st = writeAll(conn, std::string(4 << 20, 'z'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(UCSPIConnTest, RegularFileInputIsAlwaysReady) {
  char path[] = "/tmp/tw-ucspi-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "GET", 3), 3);
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  PipePair p;
  ::close(p.connIn);
  UCSPIConn conn(fd, p.connOut);
  conn.setReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(readOnce(conn), "GET");
}

TEST(UCSPIConnTest, InterruptWakesAPendingRead) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  auto pending = std::async(std::launch::async, [&] { return readOnce(conn); });
  std::this_thread::sleep_for(50ms);
  conn.interrupt();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "<use of closed connection>");
}

TEST(UCSPIConnTest, CloseWriteAndCloseEndTheOutput) {
  PipePair p;
  UCSPIConn conn(p.connIn, p.connOut);
  ASSERT_TRUE(writeAll(conn, "answer").ok());
  conn.closeWrite();
  EXPECT_EQ(p.receiveAll(), "answer");  // ends: the writing end is closed
  EXPECT_FALSE(conn.writeSome("x", 1).ok());
  EXPECT_TRUE(conn.close().ok());
  // The client's end of the input now has no reader.
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(p.client, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(ConnStaterTest, CountsNewAndClosedOnly) {
  ConnCounter open;
  connStater(open, ConnEvent::New);
  for (auto e : {ConnEvent::Active, ConnEvent::Idle, ConnEvent::Hijacked}) connStater(open, e);
  EXPECT_EQ(open.value(), 1);
  auto waiter = std::async(std::launch::async, [&] { open.waitZero(); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  connStater(open, ConnEvent::Closed);
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(open.value(), 0);
}

TEST(ServeUCSPITest, OneRequestThenCloseWithTheEnvironmentAddress) {
  ScopedEnv ip("TCPREMOTEIP", "::1"), port("TCPREMOTEPORT", "5000");
  PipePair p;
  Mux mux;
  std::string seenAddr;
  ASSERT_TRUE(mux.handle("/",
                         [&](ResponseWriter& w, Request& r) {
                           seenAddr = r.remoteAddr;
                           w.write("hello\n");
                         })
                  .ok());
  // Two pipelined requests: only the first is answered.
  p.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  p.closeClient();
  UCSPI listener(p.connIn, p.connOut);
  ASSERT_TRUE(serveUCSPI(listener, mux, ConnConfig{5s, 5s, false}).ok());
  const std::string out = p.receiveAll();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello\n")) << out;
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  EXPECT_EQ(seenAddr, "::1:5000");
  EXPECT_FALSE(listener.accept().ok());
}

}  // namespace
}  // namespace tw
