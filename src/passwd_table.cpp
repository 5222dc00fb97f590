#include <map>
#include <mutex>
#include <utility>

#include "auth_argon2i.h"
#include "auth_sha256.h"
#include "passwd.h"

namespace tw {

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

}  // namespace tw
