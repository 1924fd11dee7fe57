// The dashboard record, the search hit, and the rule that makes a slug from a
// title. Records are plain values owned by the request that made them.
//
// Names: `Dashboard::Id` and the records' other PascalCase fields (`Title`,
// `Slug`, `Data`, `AccountId`, `Tags`, `CreatedDate`, `LastModifiedByDate`,
// `LastModifiedByUserId`, ...): they are fixed from outside (callers, stored
// fields, messages) and keep their spelling; everything else here follows
// Google style.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/time.h"

namespace plexora::models {

struct Dashboard {
  std::string Id;  // empty until the browser supplies one or the store makes one
  std::string Slug;
  int64_t AccountId = 0;
  std::string LastModifiedByUserId;
  Time LastModifiedByDate;
  Time CreatedDate;
  std::string Title;
  std::vector<std::string> Tags;
  boost::json::object Data;  // the dashboard object as the browser sent it
  // The slugs the dashboard had before, newest first, so that an address
  // from before a rename still finds it. The store keeps this list; a record
  // made from a save request starts without it.
  std::vector<std::string> OldSlugs;

  // Recomputes Slug from the text under "title" in Data.
  // REQUIRES: Data holds "title" with a string value.
  void UpdateSlug();

  // REQUIRES: Data holds `prop` with a string value.
  std::string GetString(std::string_view prop) const;
};

// How many earlier slugs a dashboard keeps.
inline constexpr int kMaxOldSlugs = 10;

struct SearchResult {
  std::string Id;  // the dashboard's slug: what the load call takes
  std::string Title;
  std::string Slug;  // always empty
};

// A record whose Data is {"title": title}, both dates now, and its slug.
Dashboard NewDashboard(std::string title);

// The slug rule on its own: simple Unicode lower-casing, then every run of
// characters other than ASCII letters, digits, '_' and ' ' removed, then each
// space turned into '-'. Where that leaves no ASCII letter or digit, the
// title's own letters, marks and decimal digits make it instead: lower-cased,
// in NFC, '_' kept and each blank (Unicode space separator) a '-'.
std::string MakeSlug(std::string_view title);

}  // namespace plexora::models
