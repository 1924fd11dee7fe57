// A response frame's JSON, {"t": type, "r": [...], "e": error type, ...},
// and the error value a failed response stands for.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <boost/json/array.hpp>
#include <string_view>

#include "base/result.h"
#include "reql/proto.h"

namespace plexora::reql {

struct Response {
  ResponseType type = ResponseType::kSuccessAtom;
  boost::json::array results;  // "r"
  int error_type = 0;          // "e": an ErrorType, sent with runtime errors only

  bool IsError() const;
};

// How deeply a response's JSON may nest (the document server keeps
// documents up to the same depth).
inline constexpr int kMaxResponseDepth = 1024;

// Fails on text that is not a response object of a known type, or that
// nests deeper than kMaxResponseDepth.
Result<Response> ParseResponse(std::string_view text);

// The error a response of a failed query reports: the server's message,
// with code kNotFound for a non-existence error.
// REQUIRES: response.IsError()
Error ResponseError(const Response& response);

// Moves the documents of a response to a read onto `out`: a stream's batch,
// an array atom's elements, any other atom as one document. A failed
// response is its error; any other type is an error too.
Result<void> AppendDocuments(Response& response, boost::json::array& out);

}  // namespace plexora::reql
