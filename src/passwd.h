// Users: the in-memory user table, the two named pipes that feed and list it,
// and request authentication with HTTP Basic credentials.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auther.h"
#include "http.h"
#include "result.h"

namespace tw {

struct User {
  AutherPtr auther;  // never null for a user in the table
  std::string name;  // the login
  bool ro = false;   // may read but not upload
};

using UserPtr = std::shared_ptr<const User>;

// Login -> user, compared as exact byte strings. A looked-up user stays valid
// for its holder after the table replaces or deletes it.
class UserTable {
 public:
  UserTable();

  UserPtr find(std::string_view login) const;

  // What a credential check of the login runs: the user's verifier, or for
  // an absent login a decoy of the Argon2i verifier added last (of SHA-256
  // when there was none), so that both cost the same.
  struct Check {
    UserPtr user;  // null for an absent login
    AutherPtr verifier;
  };
  Check check(std::string_view login) const;

  // Adds the user, or replaces the one with that login as a whole.
  void put(UserPtr user);
  // Deleting an absent login is no error.
  void remove(std::string_view login);
  std::vector<std::string> logins() const;
  // Back to the state at start, decoy included.
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, UserPtr, std::less<>> users_;
  AutherPtr decoy_;  // never null
};

// The one table of the process; empty at start, never written to disk.
UserTable& userTable();

// Reads password lines from fd until end of stream (or a line longer than
// 65536 bytes with its line end, which silently ends the reading), applying
// each to the table at once. True when no line was bad. Does not close fd.
bool passwdReader(int fd);

// Writes every current login and a newline to fd; write errors are ignored.
void passwdLister(int fd);

// The two pipe tasks: open the path, serve one opening, close, forever.
// A path that cannot be opened is fatal (logged, exit status 1).
[[noreturn]] void passwdReaderLoop(const std::string& path);
[[noreturn]] void passwdListerLoop(const std::string& path);

// Starts passwdReaderLoop on passwdPath and passwdListerLoop on listPath, each
// on a detached thread with SIGTERM and SIGINT blocked; an empty path starts
// nothing. Fails only when a thread cannot be created.
Status startPasswdTasks(const std::string& passwdPath, const std::string& listPath);

// The -passwd-check mode: passwdReader over standard input.
bool passwdCheckStdin();

struct BasicCredentials {
  std::string login;
  std::string password;
};

// Parses an "Authorization" value of the Basic scheme; nothing when it is
// absent, another scheme, or not valid padded base64 of "login:password".
std::optional<BasicCredentials> parseBasicAuth(std::string_view authorization);

// Wraps a handler with request authentication: sets Request::user (null for
// a request let through without credentials) or answers 401 "unauthenticated".
Handler checkAuth(Handler next);

}  // namespace tw
