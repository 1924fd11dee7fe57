// The object a write (insert, update, replace, delete) answers with: six
// counters, the first per-document error, the keys the server made and, when
// asked for, the changes. A per-document error (a duplicate key, an error
// raised by a conflict or update function) is reported here, not as a failed
// query.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace plexora::reql {

struct WriteResult {
  int64_t inserted = 0;
  int64_t replaced = 0;
  int64_t unchanged = 0;
  int64_t skipped = 0;
  int64_t deleted = 0;
  int64_t errors = 0;
  std::string first_error;
  std::vector<std::string> generated_keys;
  boost::json::array changes;  // each {"new_val": ..., "old_val": ...}
};

// Reads a write result. A counter that the object lacks reads as 0; numbers
// may arrive as doubles. Fails on a value that is not an object or on a field
// of the wrong kind.
Result<WriteResult> ParseWriteResult(const boost::json::value& value);

// A number of a document as a signed 64-bit integer, any fraction cut off
// (toward zero). Fails on a non-number and on a value out of range.
Result<int64_t> ToInt64(const boost::json::value& value);

}  // namespace plexora::reql
