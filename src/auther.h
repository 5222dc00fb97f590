// Password verifiers: the interface every verifier form implements, and the
// parser of verifier texts ("$" algorithm "$" parameters).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

class Auther {
 public:
  virtual ~Auther() = default;
  // True when the password matches. No side effects: many threads may call it at once.
  virtual bool Auth(std::string_view password) const = 0;
  // Bytes one Auth call holds while it computes; 0 when that is negligible.
  virtual uint64_t workingMemory() const { return 0; }
};

using AutherPtr = std::shared_ptr<const Auther>;

// Checks a password against a login that does not exist. It runs the check
// of the verifier it stands in for, at that verifier's cost in time and
// memory, so that the answer does not tell whether the login exists, and
// matches nothing.
class DecoyAuther final : public Auther {
 public:
  explicit DecoyAuther(AutherPtr model) : model_(std::move(model)) {}
  bool Auth(std::string_view password) const override;
  uint64_t workingMemory() const override { return model_->workingMemory(); }

 private:
  AutherPtr model_;
};

// Why a verifier text did not parse. Verifier parameters carry the password's
// hash, or the password itself when an operator pasted it in by mistake, so
// the text for logs has every quoted parameter text replaced by its length.
struct AutherError {
  std::string msg;     // the format's own message, parameters quoted in full
  std::string logMsg;  // the same message, safe to log
};

template <class A>
struct AutherResult {
  std::shared_ptr<const A> auther;  // null exactly when parsing failed
  AutherError err;

  AutherResult(std::shared_ptr<const A> a) : auther(std::move(a)) {}
  AutherResult(AutherError e) : err(std::move(e)) {}
  template <class B>
  requires(!std::same_as<A, B> && std::convertible_to<const B*, const A*>) AutherResult(AutherResult<B> other)
      : auther(std::move(other.auther)), err(std::move(other.err)) {}

  bool ok() const { return auther != nullptr; }
  explicit operator bool() const { return ok(); }
};

struct StrToAutherResult : AutherResult<Auther> {
  std::string algo;  // the text between the first and second "$"; empty on a structure error

  StrToAutherResult(AutherResult<Auther> r, std::string a = {})
      : AutherResult<Auther>(std::move(r)), algo(std::move(a)) {}
};

// Parses a verifier text: "$sha256$<hex>" or "$argon2i$v=19$m=..,t=..,p=..$<salt>$<tag>".
StrToAutherResult strToAuther(std::string_view text);

// The parameter text in double quotes with backslash escapes, for messages.
std::string quoteParams(std::string_view params);
// "<algo> parameters <quoted params> have wrong format", and its log form.
AutherError paramsFormatError(std::string_view algo, std::string_view params);
// An error whose message quotes nothing, so it logs as it is.
AutherError plainAutherError(std::string msg);

}  // namespace tw
