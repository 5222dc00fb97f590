#include "settings.h"

namespace tw {

Settings& settings() {
  static Settings s;
  return s;
}

std::atomic<bool> shuttingDown{false};

}  // namespace tw
