// The account id the access guard left in a request's context.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <optional>

#include "http/context.h"

namespace plexora::api {

// A signed 64-bit integer, or nothing when the session held none or
// something else.
inline std::optional<int64_t> AccountIdOf(const http::Context& c) {
  const boost::json::value* v = c.Get("accountId");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

}  // namespace plexora::api
