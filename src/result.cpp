#include "result.h"

#include <cstring>

namespace tw {

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op);
  if (!path.empty()) {
    msg += ' ';
    msg.append(path);
  }
  msg += ": ";
  // System texts in lower case, as the rest of our messages.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  msg += text;
  return Error{std::move(msg), err};
}

Error makeError(std::string msg) { return Error{std::move(msg), 0}; }

}  // namespace tw
