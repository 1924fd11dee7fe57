// The "admin" account with an empty password, as the handshake fuzzers log
// in: one PBKDF2 round, since a fuzzer wants many runs, not a strong key.
#pragma once

#include "docserver/credentials.h"

inline const plexora::docserver::Credentials& FastAdmin() {
  static const plexora::docserver::Credentials admin = [] {
    plexora::docserver::Credentials c;
    c.salt = "0123456789abcdef";
    c.iterations = 1;
    c.salted_password = plexora::docserver::Pbkdf2Sha256("", c.salt, 1);
    return c;
  }();
  return admin;
}
