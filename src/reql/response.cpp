#include "reql/response.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "base/json.h"

namespace plexora::reql {

namespace bj = boost::json;

namespace {

bool KnownType(int64_t t) {
  switch (static_cast<ResponseType>(t)) {
    case ResponseType::kSuccessAtom:
    case ResponseType::kSuccessSequence:
    case ResponseType::kSuccessPartial:
    case ResponseType::kWaitComplete:
    case ResponseType::kServerInfo:
    case ResponseType::kClientError:
    case ResponseType::kCompileError:
    case ResponseType::kRuntimeError:
      return true;
  }
  return false;
}

}  // namespace

bool Response::IsError() const {
  return type == ResponseType::kClientError || type == ResponseType::kCompileError ||
         type == ResponseType::kRuntimeError;
}

Result<Response> ParseResponse(std::string_view text) {
  boost::system::error_code ec;
  // The exact number reader: a stored dashboard's numbers must come back as
  // they were saved. Documents may nest deeper than a request body does,
  // with the response's own levels around them.
  bj::value v = json::Parse(text, ec, kMaxResponseDepth);
  if (ec || !v.is_object()) return Error("malformed response from the database server");
  const bj::object& o = v.get_object();
  const bj::value* t = o.if_contains("t");
  const bj::value* r = o.if_contains("r");
  if (t == nullptr || !t->is_number() || r == nullptr || !r->is_array()) {
    return Error("malformed response from the database server");
  }
  // is_number also admits fractions: a "t" of 1.5 gets this far, and to_number refuses it as
  // inexact.
  boost::system::error_code num_ec;
  auto type = t->to_number<int64_t>(num_ec);
  if (num_ec || !KnownType(type)) {
    return Error("unknown response type from the database server: " + bj::serialize(*t));
  }
  Response out;
  out.type = static_cast<ResponseType>(type);
  // Reached through `v` because `o` is const, and moving from a const array would copy every
  // document.
  out.results = std::move(v.get_object()["r"].get_array());
  // "e" is optional; when absent or not a number, error_type keeps its default.
  if (const bj::value* e = o.if_contains("e"); e != nullptr && e->is_number()) {
    out.error_type = e->to_number<int>(num_ec);
  }
  return out;
}

Error ResponseError(const Response& response) {
  std::string message;
  if (!response.results.empty() && response.results[0].is_string()) {
    message = std::string(response.results[0].get_string());
  } else {
    message = "the database server reported an error without a message";
  }
  ErrorCode code = ErrorCode::kGeneric;
  if (response.type == ResponseType::kRuntimeError &&
      response.error_type == static_cast<int>(ErrorType::kNonExistence)) {
    code = ErrorCode::kNotFound;
  }
  // The refusal to create a database, table or index that is there: an
  // answer, not a fault.
  if (response.type == ResponseType::kRuntimeError &&
      response.error_type == static_cast<int>(ErrorType::kOpFailed) &&
      message.find("already exists") != std::string::npos) {
    code = ErrorCode::kAlreadyExists;
  }
  return Error(std::move(message), code);
}

Result<void> AppendDocuments(Response& r, bj::array& out) {
  switch (r.type) {
    case ResponseType::kSuccessPartial:
    case ResponseType::kSuccessSequence:
      for (auto& v : r.results) out.push_back(std::move(v));
      return Ok();
    case ResponseType::kSuccessAtom:
      if (r.results.size() == 1 && r.results[0].is_array()) {
        for (auto& v : r.results[0].get_array()) out.push_back(std::move(v));
      } else {
        for (auto& v : r.results) out.push_back(std::move(v));
      }
      return Ok();
    default:
      if (r.IsError()) return ResponseError(r);
      return Error("unexpected response type " + std::to_string(static_cast<int>(r.type)) +
                   " to a read");
  }
}

}  // namespace plexora::reql
