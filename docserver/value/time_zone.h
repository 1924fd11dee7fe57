// Time zones as RethinkDB reads them. A zone is "Z", or a sign and hours,
// optionally followed by minutes, with or without a colon; it is kept as
// "+HH:MM". Zones given to `in_timezone`, `r.time` and in ISO 8601 texts
// are checked with a message for each way they can be wrong; a TIME
// object's "timezone" is either valid or not.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexora::docserver {

// The "+HH:MM" form of a zone a query gives. Throws QueryError.
std::string CheckedZoneText(std::string_view zone);

// The "+HH:MM" form of a TIME object's "timezone", or nullopt when it is
// not one.
std::optional<std::string> StoredZone(std::string_view zone);

// Refuses a zone (in "+HH:MM" form) a whole day or more off UTC, which
// `r.time` and ISO 8601 texts cannot place a time in.
void CheckOffsetInRange(std::string_view canonical);

}  // namespace plexora::docserver
