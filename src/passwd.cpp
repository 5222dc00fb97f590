#include "passwd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "auth_argon2i.h"
#include "auth_budget.h"
#include "auth_sha256.h"
#include "fdio.h"
#include "hashes.h"
#include "log.h"
#include "settings.h"
#include "unique_fd.h"

namespace tw {

// ---- user table ----

namespace {

// Until an Argon2i verifier arrives, absent logins cost what SHA-256 ones do.
AutherPtr sha256Decoy() {
  return std::make_shared<const DecoyAuther>(std::make_shared<const SHA256AuthData>(std::string(32, '\0')));
}

// Only Argon2i costs enough to tell a present login from an absent one. The
// decoy keeps the parameters, not the salt and tag, so that no trace of a
// login's password outlives the login.
AutherPtr argon2iDecoy(const Auther& verifier) {
  auto* a = dynamic_cast<const Argon2iAuthData*>(&verifier);
  if (!a) return nullptr;
  auto model = std::make_shared<Argon2iAuthData>(*a);
  model->salt.assign(a->salt.size(), '\0');
  model->password.assign(a->password.size(), '\0');
  return std::make_shared<const DecoyAuther>(std::move(model));
}

}  // namespace

UserTable::UserTable() : decoy_(sha256Decoy()) {}

UserPtr UserTable::find(std::string_view login) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(login);
  return it == users_.end() ? nullptr : it->second;
}

UserTable::Check UserTable::check(std::string_view login) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(login);
  if (it == users_.end()) return {nullptr, decoy_};
  return {it->second, it->second->auther};
}

void UserTable::put(UserPtr user) {
  std::string login = user->name;
  AutherPtr decoy = argon2iDecoy(*user->auther);
  UserPtr old;  // released after the lock: the last owner may be the table
  std::unique_lock lock(mu_);
  auto& slot = users_[std::move(login)];
  old = std::exchange(slot, std::move(user));
  if (decoy) std::swap(decoy_, decoy);
}

void UserTable::remove(std::string_view login) {
  UserPtr old;
  std::unique_lock lock(mu_);
  auto it = users_.find(login);
  if (it == users_.end()) return;
  old = std::move(it->second);
  users_.erase(it);
}

std::vector<std::string> UserTable::logins() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(users_.size());
  for (const auto& [login, user] : users_) out.push_back(login);
  return out;
}

void UserTable::clear() {
  std::map<std::string, UserPtr, std::less<>> old;
  AutherPtr oldDecoy = sha256Decoy();
  std::unique_lock lock(mu_);
  old.swap(users_);
  decoy_.swap(oldDecoy);
}

UserTable& userTable() {
  // Never destroyed: a fatal exit from a pipe task must not pull the table
  // from under request threads.
  static UserTable* table = new UserTable;
  return *table;
}

namespace {

// ---- password lines ----

constexpr size_t kMaxLine = 65536;  // line end included

// Splits a stream into lines as they arrive, so each is applied while the
// writer is still writing.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at end of stream, on a read error, or at a line that is too long.
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxLine) return false;
        take(line, nl);
        start_ = nl + 1;
        scanned_ = start_;
        return true;
      }
      size_t pending = buf_.size() - start_;
      if (pending > kMaxLine) return false;
      if (eof_) {
        if (pending == 0) return false;
        take(line, buf_.size());  // the last line needs no newline
        start_ = scanned_ = buf_.size();
        return true;
      }
      scanned_ = buf_.size();
      fill();
    }
  }

 private:
  void take(std::string& line, size_t end) {
    if (end > start_ && buf_[end - 1] == '\r') --end;
    line.assign(buf_, start_, end - start_);
  }

  void fill() {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;  // a read error ends the stream like its end does
        return;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // no newline in [start_, scanned_)
  bool eof_ = false;
};

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// A malformed line may hold a verifier or a pasted password: logs show its size only.
std::string lengthNote(std::string_view line) { return "(" + std::to_string(line.size()) + " bytes)"; }

bool applyPasswdLine(std::string_view line) {
  if (line.empty()) return true;
  auto fields = splitFields(line);
  if (fields.size() < 2) {
    TW_LOG("wrong login:password[:ro] format:", lengthNote(line));
    return false;
  }
  std::string_view login = fields[0];
  if (fields[1].empty()) {
    TW_LOG("deleting login:", login);
    userTable().remove(login);
    return true;
  }
  auto parsed = strToAuther(fields[1]);
  if (!parsed.ok()) {
    TW_LOG("login:", login, "invalid password:", parsed.err.logMsg);
    return false;
  }
  bool ro = fields.size() > 2;
  if (ro && fields[2] != "ro") {
    TW_LOG("wrong format of optional field:", login, lengthNote(line));
    return false;
  }
  TW_LOG("adding password for:", login);
  userTable().put(std::make_shared<const User>(User{std::move(parsed.auther), std::string(login), ro}));
  return true;
}

// ---- pipes ----

[[noreturn]] void fatal(const Error& err) {
  TW_LOG(err);
  // _Exit, not exit: static destructors must not run under the request threads.
  std::_Exit(1);
}

int openOrDie(const std::string& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) fatal(sysError("open", path));
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE, whose default
// action ends the process. While this lives, SIGPIPE is blocked in this thread
// and one that the writes raised is taken back, so they just fail with EPIPE.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    wasPending_ = pipePending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_ && pipePending()) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  static bool pipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Keeps an exception from escaping a task's thread.
template <class F>
void runTask(F loop, const std::string& path) {
  try {
    loop(path);
  } catch (const std::exception& e) {
    fatal(makeError(e.what()));
  } catch (...) {
    fatal(makeError("unknown error"));
  }
}

// Standard alphabet with "=" padding, as HTTP Basic credentials are encoded.
std::optional<std::string> base64DecodePadded(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  if (s.ends_with("==")) {
    s.remove_suffix(2);
  } else if (s.ends_with("=")) {
    s.remove_suffix(1);
  }
  return base64DecodeUnpadded(s);
}

// The login comes from the client: control bytes are escaped so that it
// cannot forge log lines.
std::string loginForLog(std::string_view login) {
  std::string out;
  out.reserve(login.size());
  for (char c : login) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void refuse(ResponseWriter& w, const Request& r, std::string_view login) {
  TW_LOG(r.remoteAddr, "unauthenticated", loginForLog(login));
  httpError(w, "unauthenticated", 401);
}

void answerBusy(ResponseWriter& w, const Request& r, std::string_view login) {
  TW_LOG("error", r.remoteAddr, "auth", loginForLog(login), "too many password checks waiting");
  w.header().set("Retry-After", "1");
  httpError(w, "too many password checks waiting", 503);
}

struct Verdict {
  bool busy = false;  // the check could not even wait its turn
  UserPtr user;       // null when refused
};

// The user the credentials prove. The verifier runs outside the table's
// lock, since a slow Argon2i check must not hold up anybody else, and within
// the verifier budget, absent logins included.
Verdict authenticate(const BasicCredentials& creds) {
  UserTable::Check check = userTable().check(creds.login);
  auto ticket = verifierBudget().enter(check.verifier->workingMemory());
  if (!ticket) return {true, nullptr};
  if (!check.verifier->Auth(creds.password)) return {};
  return {false, std::move(check.user)};
}

}  // namespace

bool passwdReader(int fd) {
  LineReader lines(fd);
  std::string line;
  bool good = true;
  while (lines.next(line))
    if (!applyPasswdLine(line)) good = false;
  return good;
}

void passwdLister(int fd) {
  std::vector<std::string> logins = userTable().logins();
  SigpipeGuard guard;
  for (auto& login : logins) {
    login += '\n';
    (void)writeAllTo(fd, login);  // errors ignored: the reader may have gone
  }
}

void passwdReaderLoop(const std::string& path) {
  for (;;) {
    UniqueFd fd(openOrDie(path, O_RDONLY));  // a pipe opens once a writer does
    passwdReader(fd.get());
  }
}

void passwdListerLoop(const std::string& path) {
  for (;;) {
    UniqueFd fd(openOrDie(path, O_WRONLY | O_APPEND));  // a pipe opens once a reader does
    passwdLister(fd.get());
  }
}

Status startPasswdTasks(const std::string& passwdPath, const std::string& listPath) {
  // Threads inherit the mask: block first, so the termination signals are
  // never delivered to these tasks.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  Status st;
  try {
    if (!passwdPath.empty()) std::thread([passwdPath] { runTask(passwdReaderLoop, passwdPath); }).detach();
    if (!listPath.empty()) std::thread([listPath] { runTask(passwdListerLoop, listPath); }).detach();
  } catch (const std::system_error& e) {
    st = makeError(std::string("password tasks: ") + e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

bool passwdCheckStdin() { return passwdReader(STDIN_FILENO); }

std::optional<BasicCredentials> parseBasicAuth(std::string_view authorization) {
  constexpr std::string_view prefix = "Basic ";
  if (authorization.size() < prefix.size() ||
      !equalsIgnoreCase(authorization.substr(0, prefix.size()), prefix))
    return std::nullopt;
  auto decoded = base64DecodePadded(authorization.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Handler checkAuth(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto creds = parseBasicAuth(r.headers.get("Authorization"));
    UserPtr user;
    if (creds) {
      Verdict v = authenticate(*creds);
      if (v.busy) return answerBusy(w, r, creds->login);
      if (!v.user) return refuse(w, r, creds->login);
      user = std::move(v.user);
    } else if (settings().opts.authRequired) {
      return refuse(w, r, "");
    }
    r.user = std::move(user);
    next(w, r);
  };
}

}  // namespace tw
