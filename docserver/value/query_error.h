// The error of a query inside the evaluator: the response type the client
// sees (CLIENT_ERROR, COMPILE_ERROR or RUNTIME_ERROR), the error type (for
// runtime errors), the message, and the term that raised it, from which the
// backtrace is built. The evaluator throws it internally; the query runner
// catches it and turns it into a response, so it never leaves this module.
// Storage and the writer raise it too (a failed SQLite step is OP_FAILED),
// and the datum checks below the evaluator, which is why it sits with the
// datums; the term is only pointed at, so nothing here depends on terms.
//
// Thread safety: a plain value.
#pragma once

#include <string>

#include "reql/proto.h"

namespace plexora::docserver {

struct Term;

struct QueryError {
  QueryError() = default;
  QueryError(reql::ResponseType type, reql::ErrorType error, std::string message,
             const Term* term = nullptr)
      : type(type), error(error), message(std::move(message)), term(term) {}

  reql::ResponseType type = reql::ResponseType::kRuntimeError;
  reql::ErrorType error = reql::ErrorType::kQueryLogic;
  std::string message;
  const Term* term = nullptr;  // set by the innermost term being evaluated
  // The database itself failed: the whole write must be undone, not just
  // counted against one document.
  bool storage_failure = false;
  // The backtrace as a JSON array, for errors that outlive their terms
  // (a compile error's tree is gone by the time it is reported).
  std::string frames_json;
};

[[noreturn]] inline void Fail(reql::ErrorType e, std::string message) {
  throw QueryError{reql::ResponseType::kRuntimeError, e, std::move(message), nullptr};
}
[[noreturn]] inline void FailLogic(std::string message) {
  Fail(reql::ErrorType::kQueryLogic, std::move(message));
}
[[noreturn]] inline void FailCompile(std::string message, const Term* term = nullptr) {
  throw QueryError{reql::ResponseType::kCompileError, reql::ErrorType::kQueryLogic,
                   std::move(message), term};
}

}  // namespace plexora::docserver
