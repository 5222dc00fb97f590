// Starts tests/e2e/upstream.py (the pypi.org stand-in) as a child process and
// talks to its control endpoints over a plain socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tw::testing {

// `__FILE__` ends in tests/unit/standin.h, so the three parent steps drop the file name, then
// unit, then tests, which leaves the repository root.
inline std::filesystem::path repoDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class StandIn {
 public:
  // files: directory of release files (FILES/NAME/F); tlsDir non-empty: HTTPS.
  explicit StandIn(const std::string& files, const std::string& tlsDir = "") {
    std::string script = (repoDir() / "tests" / "e2e" / "upstream.py").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, "--files", files};
    if (!tlsDir.empty()) {
      args.push_back("--tls");
      args.push_back(tlsDir);
    }
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // must outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, on which its first line describes how to reach
    // it.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn stand-in");
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // below instead of a read that blocks forever.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    info_ = line;
    // A missing port throws here, since stoi rejects an empty string; pin and ca may stay empty.
    port_ = std::stoi(field("port"));
    pin_ = field("pin");
    ca_ = field("ca");
  }
  ~StandIn() {
    // The wait after the signal reaps the child, so it is gone once the destructor returns and
    // leaves no zombie.
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  // A copy would signal and reap the same pid a second time.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  const std::string& pin() const { return pin_; }
  const std::string& ca() const { return ca_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Plain-HTTP control calls (the stand-in must run without TLS).
  std::string stats() const {
    return exchange("GET /_stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  void control(const std::string& json) const {
    exchange("POST /_control HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
             std::to_string(json.size()) + "\r\n\r\n" + json);
  }
  // Gives -1 when the reply has no such key, as after a failed connect. The 15 is the length of
  // the searched text, so parsing starts at the first digit.
  int connections() const {
    std::string s = stats();
    size_t at = s.find("\"connections\": ");
    return at == std::string::npos ? -1 : std::stoi(s.substr(at + 15));
  }

 private:
  // Picks one value out of the start-up line. The added 4 covers two quotes, the colon and the
  // space: with `"port": 8080, ` the rest starts at 8080 and is cut at the comma. A quoted value
  // loses its quotes; null and a missing key both give an empty string.
  std::string field(const std::string& name) const {
    size_t at = info_.find("\"" + name + "\": ");
    if (at == std::string::npos) return "";
    std::string v = info_.substr(at + name.size() + 4);
    if (v.starts_with("null")) return "";
    if (v[0] == '"') return v.substr(1, v.find('"', 1) - 1);
    return v.substr(0, v.find_first_of(",}"));
  }

  // Reads until the peer closes, which is why the requests above ask for Connection: close. The
  // headers are cut off, and a failed connect or short write returns an empty string.
  std::string exchange(const std::string& req) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? out : out.substr(body + 4);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string info_, pin_, ca_;
};

}  // namespace tw::testing
