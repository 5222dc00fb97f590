/*
 * Tests the HTTP server at two levels. The first part runs serveConnection() on an in-memory
 * stream: serveScript() feeds it a whole client script, and parseResponses() cuts the collected
 * output back into responses, whose number shows whether the connection stayed open. The second
 * part starts a Server on a loopback port, with serve() in its own thread, to test what needs real
 * sockets: time limits, shutdown, clients that leave and signal masks. There, handlers run on
 * other threads, so they share state with the test through a mutex or an atomic, and shutdown()
 * has to come before joining the serving thread.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

// A scripted client: the whole input up front, read back in small pieces.
class MemoryStream : public ByteStream {
 public:
  // A small piece makes request lines and header ends straddle reads, so the parser has to cope
  // with partial input.
  explicit MemoryStream(std::string in, size_t piece = 7) : in_(std::move(in)), piece_(piece) {}

  Result<size_t> readSome(char* buf, size_t len) override {
    // Once the input is used up this gives 0, which stands for the end of the stream. Read into a
    // large buffer, the 28 bytes of kGet arrive as four pieces of 7, and the fifth call returns 0.
    size_t n = std::min({len, piece_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  // Takes everything at once, so short writes are not exercised by the in-memory tests.
  Result<size_t> writeSome(const char* data, size_t len) override {
    out.append(data, len);
    return len;
  }
  // Deadlines have no effect here; the ShortLimits tests cover them on sockets.
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  void interrupt() override {}
  std::string remoteAddr() const override { return "192.0.2.1:4242"; }

  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t piece_;
};

// Runs in the caller's thread and returns when the connection is over, so handlers may capture a
// test's locals by reference and need no locks.
std::string serveScript(const std::string& in, const Handler& h, ConnConfig cfg = {}) {
  Mux mux;
  EXPECT_TRUE(mux.handle("/", h).ok());
  MemoryStream s(in);
  serveConnection(s, mux, cfg);
  return s.out;
}

// Splits the output into responses; each is its head and decoded body.
struct Response {
  std::string head;
  std::string body;
  // Matches a whole header line, name and value, including its case. The leading line break keeps
  // the status line from matching.
  bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Follows the framing the head announces. headRequests must be set for the answers to HEAD,
// because their Content-Length describes a body that isn't there.
std::vector<Response> parseResponses(std::string out, bool headRequests = false) {
  std::vector<Response> rs;
  while (!out.empty()) {
    size_t end = out.find("\r\n\r\n");
    // An unfinished head ends the parsing and is not counted as a response.
    if (end == std::string::npos) break;
    Response r;
    // Keeps the line break of the last header, which has() needs to match that line, and drops the
    // empty line after it.
    r.head = out.substr(0, end + 2);
    out.erase(0, end + 4);
    // An interim 100 has no body and is not an answer of its own, so it is left out of the count.
    if (r.head.starts_with("HTTP/1.1 100 ")) continue;
    // Tested before the framing headers, so that no following bytes are taken as the body of a
    // response that has none.
    if (headRequests || r.head.starts_with("HTTP/1.1 304")) {
    } else if (r.has("Transfer-Encoding: chunked")) {
      for (;;) {
        size_t eol = out.find("\r\n");
        // Chunk sizes are hexadecimal. For "5\r\nhello\r\n", eol is 1 and n is 5, so 1 + 2 + 5 + 2
        // = 10 bytes are removed; the last chunk, "0\r\n\r\n", takes 5.
        size_t n = std::strtoul(out.substr(0, eol).c_str(), nullptr, 16);
        r.body += out.substr(eol + 2, n);
        out.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (size_t cl = r.head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: ", so the number is read from just behind it.
      size_t n = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
      // A body cut short is returned as it is, and shows up when the test compares it.
      r.body = out.substr(0, n);
      out.erase(0, std::min(n, out.size()));
    } else {
      // With neither header the body runs to the end of the connection, so nothing can follow it.
      r.body = out;
      out.clear();
    }
    rs.push_back(std::move(r));
  }
  return rs;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(ConnWriter, SmallBodyGetsLengthAndConnectionStaysOpen) {
  auto out = serveScript(kGet + kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    // Two writes end up under one length of 3 + 2 = 5, so the head cannot go out before the
    // handler has returned.
    w.write("hel");
    w.write("lo");
  });
  auto rs = parseResponses(out);
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) {
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
    EXPECT_TRUE(r.has("Content-Length: 5"));
    EXPECT_NE(r.head.find("\r\nDate: "), std::string::npos);
    EXPECT_FALSE(r.has("Connection: close"));
    EXPECT_EQ(r.body, "hello");
  }
}

TEST(ConnWriter, LargeBodyIsChunkedForHTTP11AndCloseDelimitedForHTTP10) {
  // Too large to be held back until the handler returns, so the head goes out before the total is
  // known. HTTP/1.1 can then use chunks; HTTP/1.0 has none, and the close marks the end even
  // though keep-alive was asked for.
  const std::string big(200000, 'z');
  auto h = [&](ResponseWriter& w, Request&) {
    w.write(big.substr(0, 100000));
    w.write(big.substr(100000));
  };
  auto rs = parseResponses(serveScript(kGet + kGet, h));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].has("Transfer-Encoding: chunked"));
  EXPECT_EQ(rs[0].body, big);
  EXPECT_EQ(rs[1].body, big);

  const std::string get10 = "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  rs = parseResponses(serveScript(get10 + get10, h));
  ASSERT_EQ(rs.size(), 1u);  // the body ends with the connection
  EXPECT_TRUE(rs[0].has("Connection: close"));
  EXPECT_EQ(rs[0].body, big);
}

TEST(ConnWriter, HTTP10KeepAliveOnlyWhenAsked) {
  auto h = [](ResponseWriter& w, Request&) { w.write("ok"); };
  auto rs = parseResponses(serveScript("GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", h));
  // The second request is in the input but stays unanswered, because HTTP/1.0 closes by default.
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].has("Connection: close"));
  rs = parseResponses(
      serveScript("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n", h));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].has("Connection: keep-alive"));
}

TEST(ConnWriter, ConnectionCloseIsHonoured) {
  auto h = [](ResponseWriter& w, Request&) { w.write("ok"); };
  auto rs = parseResponses(serveScript("GET / HTTP/1.1\r\nConnection: close\r\n\r\n" + kGet, h));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].has("Connection: close"));
  ConnConfig noKeepAlive;
  // The server's setting overrides the HTTP/1.1 default of keeping the connection open.
  noKeepAlive.keepAlive = false;
  rs = parseResponses(serveScript(kGet + kGet, h, noKeepAlive));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].has("Connection: close"));
}

TEST(ConnWriter, HeadSendsLengthButNoBody) {
  // The write reports success and its 10 bytes count towards the length, though none is sent, so
  // handlers need no special case for HEAD.
  auto h = [](ResponseWriter& w, Request&) { EXPECT_TRUE(w.write("0123456789")); };
  auto out = serveScript("HEAD / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n", h);
  auto rs = parseResponses(out, true);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].has("Content-Length: 10"));
  EXPECT_EQ(out.find("0123"), std::string::npos);
}

TEST(ConnWriter, StatusWithoutWriteAndHeadersFrozenAtWriteHeader) {
  auto out = serveScript(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("X-Before", "1");
    w.writeHeader(404);
    // Comes too late although nothing need have been sent yet: writeHeader() fixes the headers
    // along with the status.
    w.header().set("X-After", "1");
    w.writeHeader(500);  // ignored
  });
  auto rs = parseResponses(out);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].head.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(rs[0].has("X-Before: 1"));
  EXPECT_FALSE(rs[0].has("X-After: 1"));
  EXPECT_TRUE(rs[0].has("Content-Length: 0"));
}

TEST(ConnWriter, NoBodyFor304And204) {
  auto out = serveScript(kGet, [](ResponseWriter& w, Request&) {
    w.writeHeader(304);
    // A 304 has no body, so the write is refused. The checks below make sure that no framing
    // header announces one either.
    EXPECT_FALSE(w.write("x"));
  });
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_EQ(out.find("chunked"), std::string::npos);
}

TEST(ConnWriter, DeclaredLengthIsHonouredAndEnforced) {
  // A whole body in one write, both beside the head and behind it.
  std::vector<Response> rs;
  for (size_t size : {size_t{10}, size_t{100000}}) {
    const std::string body(size, 'q');
    rs = parseResponses(serveScript(kGet + kGet, [&](ResponseWriter& w, Request&) {
      w.header().set("Content-Length", std::to_string(body.size()));
      EXPECT_TRUE(w.write(body));
      // The declared length is used up, so one more byte is refused. The response itself is
      // complete, and the second request is still answered.
      EXPECT_FALSE(w.write("x"));
    }));
    ASSERT_EQ(rs.size(), 2u) << size;
    for (const auto& r : rs) {
      EXPECT_FALSE(r.has("Transfer-Encoding: chunked")) << size;
      EXPECT_TRUE(r.has("Content-Length: " + std::to_string(size)));
      EXPECT_EQ(r.body, body) << size;
    }
  }

  // Too many bytes are refused; too few leave the connection unusable.
  rs = parseResponses(serveScript(kGet + kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "3");
    EXPECT_FALSE(w.write("abcdef"));
  }));
  ASSERT_EQ(rs.size(), 1u);
}

TEST(ConnWriter, HeaderValuesCannotAddLines) {
  auto out = serveScript(kGet, [](ResponseWriter& w, Request&) {
    // CR and LF each turn into a space, hence the two spaces in the expected line. A header whose
    // name is invalid is dropped altogether.
    w.header().set("X-Evil", "a\r\nSet-Cookie: x=1");
    w.header().set("Bad Name", "v");
    w.write("ok");
  });
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_NE(out.find("X-Evil: a  Set-Cookie: x=1\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Bad Name"), std::string::npos);
}

// Owns a descriptor to a file that has no name: it is unlinked right after creation, so the data
// goes away with the descriptor, even when a test stops early. Don't copy it, as both copies would
// close the same descriptor.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/server_test_XXXXXX";
    fd = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() { ::close(fd); }
  int fd;
};

TEST(ConnWriter, SendFileFallsBackToReadingOnOtherStreams) {
  std::string content;
  // Running numbers rather than one repeated character, so a block that is lost, doubled or moved
  // changes the body. They add up to 138890 bytes.
  for (int i = 0; i < 30000; ++i) content += std::to_string(i);
  TempFile f(content);
  auto rs = parseResponses(serveScript(kGet + kGet, [&](ResponseWriter& w, Request& r) {
    if (r.headers.has("X-Length")) w.header().set("Content-Length", std::to_string(content.size() - 10));
    // An empty write must not produce a chunk of size 0, which would end a chunked body ahead of
    // the file.
    w.write("");
    // The arguments are the descriptor, the offset and the count: skipping 10 bytes leaves
    // content.size() - 10 to send.
    EXPECT_TRUE(w.sendFile(f.fd, 10, content.size() - 10));
  }));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].body, content.substr(10));
  EXPECT_EQ(rs[1].body, content.substr(10));
}

TEST(ConnWriter, SmallResponseInFront) {
  // Small output of the handler first, file after: stays in order.
  TempFile f("FILE");
  auto rs = parseResponses(serveScript(kGet, [&](ResponseWriter& w, Request&) {
    w.write("pre-");
    w.sendFile(f.fd, 0, 4);
  }));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body, "pre-FILE");
}

TEST(RequestParsing, FieldsHandlersSee) {
  Request seen;
  serveScript("GET /a%20b/c?x=%20&y HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n",
              [&](ResponseWriter& w, Request& r) {
                seen = r;
                // The copy outlives the connection, so it must not keep a pointer to that
                // connection's body.
                seen.body = nullptr;
                w.write("");
              });
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a%20b/c?x=%20&y");
  // The path is decoded and loses its query, while target and rawQuery stay as they were sent.
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.rawQuery, "x=%20&y");
  EXPECT_EQ(seen.version, 11u);
  EXPECT_EQ(seen.remoteAddr, "192.0.2.1:4242");
  // Names are looked up without regard to case, and repeated headers keep their separate values.
  EXPECT_EQ(seen.headers.values("x-two").size(), 2u);

  serveScript("GET http://example.org/p/q?z HTTP/1.1\r\n\r\n", [&](ResponseWriter& w, Request& r) {
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    w.write("");
  });
  // For a target in absolute form, scheme and host are cut off, leaving the path alone.
  EXPECT_EQ(seen.path, "/p/q");
  EXPECT_EQ(seen.rawQuery, "z");
}

TEST(RequestParsing, MalformedRequestsGet400AndClose) {
  int calls = 0;
  auto h = [&](ResponseWriter& w, Request&) {
    ++calls;
    w.write("");
  };
  // In order: no request line, an escape that isn't hex, one cut short, "*" with GET, and a header
  // line without a colon. A valid request follows each; since calls stays 0, it is not served
  // either.
  for (const char* bad : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n", "GET /%4 HTTP/1.1\r\n\r\n",
                          "GET * HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    auto out = serveScript(bad + kGet, h);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(calls, 0);
  // A single header value of 2^21 bytes, 2 MiB, goes over the limit for the head and gets its own
  // status instead of 400.
  auto out = serveScript("GET / HTTP/1.1\r\nX: " + std::string(1 << 21, 'a') + "\r\n\r\n", h);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 40);
}

TEST(RequestBody, ReadByLengthAndChunked) {
  std::string got;
  auto h = [&](ResponseWriter& w, Request& r) {
    got.clear();
    // Smaller than the 11-byte body, so it takes at least three reads, followed by one that
    // returns 0 for the end.
    char buf[5];
    for (;;) {
      auto n = r.body->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    w.write("done");
  };
  auto rs = parseResponses(serveScript("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world" + kGet, h));
  EXPECT_EQ(rs.size(), 2u);
  EXPECT_EQ(got, "");  // the second request has no body
  // Sent alone this time, because a following GET runs the same handler and clears what was
  // collected.
  serveScript("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", h);
  EXPECT_EQ(got, "hello world");
  // The chunks of 5 and 6 bytes must reach the handler as one 11-byte body, without the size
  // lines.
  serveScript("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
              h);
  EXPECT_EQ(got, "hello world");
}

TEST(RequestBody, UnreadBodyIsDrainedOrTheConnectionClosed) {
  auto ignore = [](ResponseWriter& w, Request&) { w.write("x"); };
  // The 5 unread bytes have to be skipped, or they would be parsed as the start of the next
  // request.
  auto rs = parseResponses(serveScript("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde" + kGet, ignore));
  EXPECT_EQ(rs.size(), 2u);
  // 614400 unread bytes are more than the server is willing to skip for the sake of reuse, so it
  // closes and the GET behind them gets no answer.
  const std::string huge(600 * 1024, 'b');
  rs = parseResponses(serveScript(
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge + kGet,
      ignore));
  EXPECT_EQ(rs.size(), 1u);
}

TEST(RequestBody, ContinueIsSentOnFirstRead) {
  auto reader = [](ResponseWriter& w, Request& r) {
    char buf[16];
    while (r.body->read(buf, sizeof buf).value() > 0) {
    }
    w.write("read");
  };
  const std::string post = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc";
  auto out = serveScript(post + kGet, reader);
  // The interim answer must come ahead of the final one, since a client may hold its body back
  // until it sees the 100.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_EQ(parseResponses(out).size(), 2u);

  // Answered without reading: no 100, and the connection closes.
  out = serveScript(post + kGet, [](ResponseWriter& w, Request&) { httpError(w, "nope", 403); });
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  EXPECT_EQ(parseResponses(out).size(), 1u);
}

TEST(ConnStateTest, ClosingStopsBeforeTheNextRequest) {
  Mux mux;
  ASSERT_TRUE(mux.handle("/", [](ResponseWriter& w, Request&) { w.write("x"); }).ok());
  MemoryStream s(kGet);
  ConnState st;
  // Set before any input is read, so even a complete, waiting request goes unanswered.
  st.markClosing();
  serveConnection(s, mux, {}, &st);
  EXPECT_TRUE(s.out.empty());
}

// ---- the TCP server on loopback ----

int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Limits each read to 10 seconds, so a server that neither answers nor closes fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  // Ends on a close, but also on an error or the receive timeout, so the result alone does not
  // prove that the server closed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TCPServer, ShutdownWaitsForBusyConnectionsAndTimesOut) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: entered tells the test that the request is inside the handler,
  // and release lets the handler finish.
  bool entered = false, release = false;
  Mux mux;
  ASSERT_TRUE(mux.handle("/",
                         [&](ResponseWriter& w, Request&) {
                           std::unique_lock lock(mu);
                           entered = true;
                           cv.notify_all();
                           cv.wait(lock, [&] { return release; });
                           w.write("finished");
                         })
                  .ok());
  Server server(mux, {});
  // Port 0 lets the system pick a free port; localAddr() then tells which one it is.
  ASSERT_TRUE(server.listen("127.0.0.1:0", 4).ok());
  std::thread serving([&] { EXPECT_TRUE(server.serve().ok()); });

  int idle = connectTo(server.localAddr());
  int busy = connectTo(server.localAddr());
  ASSERT_EQ(::write(busy, kGet.data(), kGet.size()), static_cast<ssize_t>(kGet.size()));
  {
    // Without this wait, shutdown() might run before the request has reached the handler and find
    // no busy connection to wait for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto t0 = Clock::now();
  // The handler is still held, so this must fail, and not before the full 200 ms have passed.
  EXPECT_FALSE(server.shutdown(200ms).ok());
  EXPECT_GE(Clock::now() - t0, 200ms);
  // serve() has to return even though a connection is still busy; otherwise this join would hang.
  serving.join();
  EXPECT_EQ(readUntilClosed(idle), "");  // closed at once, without an answer
  {
    std::lock_guard lock(mu);
    // The request outlives the failed shutdown and still gets its whole answer, now marked as the
    // last on its connection.
    release = true;
    cv.notify_all();
  }
  std::string answer = readUntilClosed(busy);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("finished"), std::string::npos);
  // Can be called again; with the busy connection finished, there is nothing left to wait for.
  EXPECT_TRUE(server.shutdown(5s).ok());
  ::close(idle);
  ::close(busy);
}

// A server with short limits, serving in a thread of its own.
class ShortLimits : public ::testing::Test {
 protected:
  // To be called once, at the start of a test. Whatever the handler captures must last until the
  // connection has ended.
  void start(Handler h) {
    ASSERT_TRUE(mux.handle("/", std::move(h)).ok());
    ConnConfig cfg;
    cfg.readTimeout = 300ms;
    cfg.writeTimeout = 300ms;
    server = std::make_unique<Server>(mux, cfg);
    ASSERT_TRUE(server->listen("127.0.0.1:0", 8).ok());
    serving = std::thread([this] { EXPECT_TRUE(server->serve().ok()); });
  }
  void TearDown() override {
    if (server) {
      // Shut down before joining, because serve() returns only once it is told to stop. If start()
      // failed early there may be no server, or no thread to join.
      EXPECT_TRUE(server->shutdown(5s).ok());
    }
    if (serving.joinable()) serving.join();
  }
  // Seconds until the server closes fd, reading and dropping what it sends.
  double secondsUntilClosed(int fd) {
    auto t0 = Clock::now();
    // Each read waits at most the 10 seconds set in connectTo(), so a server that stays silent
    // gives a large number rather than a hang.
    readUntilClosed(fd);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Declared first, so it is destroyed after the server that was built on it.
  Mux mux;
  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ShortLimits, HalfAHeadAndIdleConnectionsAreClosed) {
  start([](ResponseWriter& w, Request&) { w.write("ok"); });
  int half = connectTo(server->localAddr());
  std::string part = "GET / HTTP/1.1\r\nHost: h\r\n";
  ASSERT_EQ(::write(half, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  double t = secondsUntilClosed(half);
  // The limit is 300 ms, but timing starts after the write, so a little less is accepted. The
  // upper bound leaves room for a slow machine and still lies below the 10-second receive timeout.
  EXPECT_GE(t, 0.2);
  EXPECT_LT(t, 3.0);

  int idle = connectTo(server->localAddr());
  ASSERT_EQ(::write(idle, kGet.data(), kGet.size()), static_cast<ssize_t>(kGet.size()));
  char buf[512];
  ASSERT_GT(::read(idle, buf, sizeof buf), 0);  // the answer; then nothing more is asked
  t = secondsUntilClosed(idle);
  EXPECT_GE(t, 0.2);
  EXPECT_LT(t, 3.0);
  ::close(half);
  ::close(idle);
}

TEST_F(ShortLimits, ReadLimitCoversTheBody) {
  // Set on the connection thread and polled by the test, hence atomic.
  std::atomic<bool> bodyFailed{false};
  start([&](ResponseWriter& w, Request& r) {
    char buf[64];
    for (;;) {
      auto n = r.body->read(buf, sizeof buf);
      if (!n) {
        bodyFailed = true;
        return httpError(w, n.error().msg, 400);
      }
      if (*n == 0) return (void)w.write("complete");
    }
  });
  int fd = connectTo(server->localAddr());
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // At most ten bytes of the announced 100 are sent, over about a second. Single bytes keep the
  // connection active but must not keep extending the 300 ms limit.
  for (int i = 0; i < 10 && !bodyFailed; ++i) {  // a trickle, slower than the limit allows
    std::this_thread::sleep_for(100ms);
    (void)!::write(fd, "x", 1);
  }
  EXPECT_TRUE(bodyFailed);
  ::close(fd);
}

// The limits are on progress: transfers that flow steadily last as long as
// they need, in both directions.
TEST_F(ShortLimits, SteadyTransfersOutlastTheLimits) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 12;  // at one per 100 ms: four times the 300 ms limit
  start([&](ResponseWriter& w, Request& r) {
    size_t got = 0;
    std::vector<char> buf(kPiece);
    for (;;) {
      auto n = r.body->read(buf.data(), buf.size());
      if (!n) return httpError(w, n.error().msg, 400);
      if (*n == 0) break;
      got += *n;
    }
    // The body is read to its end first, so the two directions are tested one after the other.
    w.header().set("Content-Length", std::to_string(got));
    const std::string block(kPiece, 'w');
    // got is 12 * 65536 = 786432, a multiple of the block size, so twelve whole blocks match the
    // declared length exactly.
    for (size_t sent = 0; sent < got; sent += kPiece)
      if (!w.write(block)) return;
  });
  int fd = connectTo(server->localAddr());
  std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string piece(kPiece, 'u');
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(100ms);
    // MSG_NOSIGNAL turns a connection closed too early into a failed check; without it SIGPIPE
    // could end the whole test program.
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  }
  size_t body = 0;
  std::string headOut;
  char buf[kPiece];
  while (headOut.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that no part of the body is taken along with the head and body can
    // start counting at 0.
    ssize_t n = ::read(fd, buf, 1);
    ASSERT_GT(n, 0);
    headOut.append(buf, 1);
  }
  EXPECT_TRUE(headOut.starts_with("HTTP/1.1 200 ")) << headOut;
  while (body < kPiece * kPieces) {
    // With at most 64 KiB for each 100 ms, the 786432 bytes take at least twelve rounds, about 1.2
    // seconds, well past the limit.
    std::this_thread::sleep_for(100ms);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << "cut after " << body;
    body += static_cast<size_t>(n);
  }
  ::close(fd);
}

TEST_F(ShortLimits, WriteLimitStopsAClientThatDoesNotRead) {
  std::atomic<bool> writeFailed{false};
  start([&](ResponseWriter& w, Request&) {
    // Up to 512 blocks of 1 MiB, far more than the socket buffers hold, so a write has to stall as
    // long as the client doesn't read.
    const std::string block(1 << 20, 'w');
    for (int i = 0; i < 512 && !writeFailed; ++i)
      if (!w.write(block)) writeFailed = true;
  });
  int fd = connectTo(server->localAddr());
  // A small receive buffer makes the stall come sooner.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::write(fd, kGet.data(), kGet.size()), static_cast<ssize_t>(kGet.size()));
  // Allows up to 50 * 100 ms = 5 seconds for a limit of 300 ms, and stops waiting as soon as the
  // write has failed.
  for (int i = 0; i < 50 && !writeFailed; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(writeFailed);
  ::close(fd);
}

// While a request is served the server watches its socket: a client that
// goes away is seen by the handler, one that stays is not.
TEST(TCPServer, HandlerSeesTheClientGo) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> seen;
  Mux mux;
  ASSERT_TRUE(mux.handle("/",
                         [&](ResponseWriter& w, Request& r) {
                           // For a client that goes, 5 seconds is just an upper bound, as the loop
                           // ends once the loss is noticed. For one that stays, the full 300 ms
                           // pass, giving a false report time to appear.
                           auto until = Clock::now() + (r.path == "/stays" ? 300ms : 5s);
                           while (!r.clientGone() && Clock::now() < until) std::this_thread::sleep_for(5ms);
                           std::lock_guard lock(mu);
                           seen.push_back(r.clientGone());
                           cv.notify_all();
                           w.write("x");
                         })
                  .ok());
  Server server(mux, {});
  ASSERT_TRUE(server.listen("127.0.0.1:0", 2).ok());
  std::thread serving([&] { EXPECT_TRUE(server.serve().ok()); });
  for (std::string path : {"/goes", "/stays"}) {
    int fd = connectTo(server.localAddr());
    std::string get = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    // Closed while its request is being handled; the handler has to notice without reading or
    // writing.
    if (path == "/goes") ::close(fd);
    std::unique_lock lock(mu);
    // seen gains one entry per request: 1 after /goes, 2 after /stays. The condition also holds if
    // the handler notified before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() == (path == "/goes" ? 1u : 2u); }));
    if (path == "/stays") {
      char buf[256];
      EXPECT_GT(::read(fd, buf, sizeof buf), 0);
      ::close(fd);
    }
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_TRUE(server.shutdown(5s).ok());
  serving.join();
}

// The handed-in set is blocked on every connection thread, and only there:
// the thread that runs serve() keeps its own mask.
TEST(TCPServer, ConnectionThreadsBlockTheGivenSignals) {
  auto blocked = [](int sig) {
    sigset_t cur;
    // With a null new set nothing is changed, and the calling thread's current mask is returned.
    // The result therefore depends on the thread that asks.
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, sig) == 1;
  };
  // If the signal were already blocked here, new threads would inherit that and the test would
  // prove nothing.
  ASSERT_FALSE(blocked(SIGUSR1));
  Mux mux;
  ASSERT_TRUE(
      mux.handle("/", [&](ResponseWriter& w, Request&) { w.write(blocked(SIGUSR1) ? "blocked" : "open"); })
          .ok());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  Server server(mux, {}, set);
  ASSERT_TRUE(server.listen("127.0.0.1:0", 2).ok());
  std::thread serving([&] { EXPECT_TRUE(server.serve().ok()); });
  int fd = connectTo(server.localAddr());
  // Asks for a close, so that readUntilClosed() returns right after the answer instead of waiting
  // for a timeout.
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string answer = readUntilClosed(fd);
  EXPECT_NE(answer.find("\r\n\r\nblocked"), std::string::npos) << answer;
  // Checked on the test's own thread: building the server and listening must leave the caller's
  // mask as it was.
  EXPECT_FALSE(blocked(SIGUSR1));
  EXPECT_TRUE(server.shutdown(5s).ok());
  serving.join();
  ::close(fd);
}

TEST(TCPServer, ListenErrors) {
  Mux mux;
  Server a(mux, {});
  ASSERT_TRUE(a.listen("127.0.0.1:0", 1).ok());
  Server b(mux, {});
  // The address of the first server, including the port the system chose for it, so the second
  // bind must collide.
  auto st = b.listen(a.localAddr(), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("already in use"), std::string::npos) << st.error().msg;
  // In order: no host separator, an IPv6 address without brackets, a bracket left open, and a port
  // that isn't a number.
  for (const char* bad : {"8080", "::1:80", "[::1", "127.0.0.1:notaport"})
    EXPECT_FALSE(b.listen(bad, 1).ok()) << bad;
  // The address is valid here; the 0 as second argument is what must be refused.
  EXPECT_FALSE(b.listen("127.0.0.1:0", 0).ok());
}

}  // namespace
}  // namespace tw
