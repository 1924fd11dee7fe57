// How records become stored documents and back.
//
// Writing: each field is one key named exactly as the field, except that
// Dashboard.Id is written under "id" and left out while empty, and
// UserAccount.DatabaseId is always written under "id". Times are built with
// epoch_time from whole seconds (rounded down; the zone is not kept), so the
// records' zero time goes as -62135596800. Lists are arrays, [] when empty;
// Dashboard.Data goes whole.
//
// Reading: a key that names the field exactly is taken first, else one that
// differs only in letter case; other keys are ignored and a missing or null
// key leaves the field at its zero value. Numbers become integers (fraction
// cut off), the server's TIME values become times, and numbers inside Data
// become doubles. A key of the wrong kind makes the document unreadable.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/value.hpp>

#include "base/result.h"
#include "models/dashboard.h"
#include "models/data_source.h"
#include "models/time.h"
#include "models/user_account.h"
#include "reql/term.h"

namespace plexora::stores {

reql::Term TimeTerm(const models::Time& time);
// A TIME value ({"$reql_type$":"TIME","epoch_time":...}) as a time, to the
// millisecond the server keeps.
Result<models::Time> ReadTime(const boost::json::value& value);

reql::Term DashboardDocument(const models::Dashboard& dash);
Result<models::Dashboard> ReadDashboard(const boost::json::value& document);

// The credential is a nested object "Credential" {"Type", "Token", "User",
// "Password"}.
reql::Term DataSourceDocument(const models::DataSource& source);
Result<models::DataSource> ReadDataSource(const boost::json::value& document);

reql::Term UserAccountDocument(const models::UserAccount& account);
Result<models::UserAccount> ReadUserAccount(const boost::json::value& document);

}  // namespace plexora::stores
