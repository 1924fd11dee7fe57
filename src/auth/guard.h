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

// The same check for calls made by scripts rather than page loads: a
// visitor who is not logged in gets 401 {"error": "unauthorized"}, which a
// script can act on, instead of a redirect to a page it cannot show.
http::Handler apiAuth();

}  // namespace plexora::auth
