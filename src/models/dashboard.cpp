#include "models/dashboard.h"

#include <algorithm>
#include <boost/json/string.hpp>
#include <utility>

namespace plexora::models {

void Dashboard::UpdateSlug() {
  // Read in place: a title may be megabytes long.
  const boost::json::value* v = Data.if_contains("title");
  Slug =
      v != nullptr && v->is_string() ? MakeSlug(std::string_view(v->get_string())) : MakeSlug("");
}

std::string Dashboard::GetString(std::string_view prop) const {
  // The callers check the entry first; a missing or non-text entry reads as
  // the empty text rather than taking the process down.
  const boost::json::value* v = Data.if_contains(prop);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

Dashboard NewDashboard(std::string title) {
  Dashboard d;
  d.LastModifiedByDate = Time::Now();
  // The wall clock may step back between the two readings; the record must
  // never claim it was created before it was last modified.
  d.CreatedDate = std::max(Time::Now(), d.LastModifiedByDate);
  // The account that saves the record is not known here; the save endpoint
  // fills LastModifiedByUserId in.
  d.Data["title"] = title;
  d.Title = std::move(title);
  d.UpdateSlug();
  return d;
}

}  // namespace plexora::models
