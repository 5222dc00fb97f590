// Users fed through named pipes, and request authentication.
#pragma once

#include <memory>
#include <string>

#include "http.h"

namespace tw {

struct User {
  std::string name;
  bool ro = false;
};

// Wraps a handler with HTTP Basic authentication.
Handler checkAuth(Handler next);

}  // namespace tw
