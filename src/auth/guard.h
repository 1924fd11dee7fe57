// The access guard in front of the guarded pages and API calls.
//
// Thread safety: the step reads only the process-wide session store, which
// is set before the listener opens.
#pragma once

#include "http/context.h"

namespace plexora::auth {

// Redirects a visitor who is not logged in to "/login", puts the session's
// "accountId" into the context and renews the cookie.
http::Handler auth();

}  // namespace plexora::auth
