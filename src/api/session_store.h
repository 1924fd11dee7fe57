// The session store: the signed cookie "plexora-session" that carries a
// browser's login between requests. Only the declarations the process entry
// needs stand here; the cookie codec is in cookie_codec.h.
#pragma once

#include "base/result.h"

namespace plexora::api {

// Loads the signing key: the bytes of PLEXORA_SESSION_KEY (at least 32) when
// set; else the file data/session.key; else a new random 32-byte key stored
// there with mode 0600. Called once by the entry before serving.
Result<void> InitSessionStore();

}  // namespace plexora::api
