// Placeholder until access control lands: every request passes anonymously.
#include "passwd.h"

namespace tw {

Handler checkAuth(Handler next) { return next; }

}  // namespace tw
