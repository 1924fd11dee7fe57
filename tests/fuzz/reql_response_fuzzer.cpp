// Feeds arbitrary bytes, as the body of a response frame, to everything the
// driver and the store read from the server: the response, write results,
// times and stored documents. None may crash, and what they accept must be
// well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "reql/response.h"
#include "reql/write_result.h"
#include "stores/documents.h"

namespace {

void CheckTime(const plexora::models::Time& t) {
  if (t.nanos < 0 || t.nanos >= 1'000'000'000) std::abort();
}

void ReadValue(const boost::json::value& v) {
  (void)plexora::reql::ParseWriteResult(v);
  (void)plexora::reql::ToInt64(v);
  if (auto t = plexora::stores::ReadTime(v); t.ok()) CheckTime(*t);
  if (auto d = plexora::stores::ReadDashboard(v); d.ok()) {
    CheckTime(d->CreatedDate);
    CheckTime(d->LastModifiedByDate);
    // What was read can be written back.
    std::string doc = plexora::json::Serialize(plexora::stores::DashboardDocument(*d).json());
    boost::json::error_code ec;
    (void)plexora::json::Parse(doc, ec, plexora::reql::kMaxResponseDepth);
    if (ec) std::abort();
  }
  if (auto a = plexora::stores::ReadUserAccount(v); a.ok()) {
    for (const auto& link : a->GrantedAccess) CheckTime(link.CreatedOn);
    (void)plexora::stores::UserAccountDocument(*a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto response = plexora::reql::ParseResponse(in);
  if (!response.ok()) return 0;
  if (response->IsError() && plexora::reql::ResponseError(*response).message().empty()) {
    std::abort();
  }
  for (const auto& v : response->results) ReadValue(v);
  return 0;
}
