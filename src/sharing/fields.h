// Reading numbers back from stored documents: the server's numbers are
// doubles, which the driver hands over as whichever JSON number fits.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plexora::sharing {

// The whole number under `key` of `doc`; nullopt when `doc` is no object or
// the key holds no number.
inline std::optional<int64_t> IntField(const boost::json::value& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  const boost::json::value* v = doc.get_object().if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

}  // namespace plexora::sharing
