// A shared dashboard's variables on the server: the viewer of a share link
// may choose the variables' values, never the queries, so the server puts
// the chosen values into the queries stored in the dashboard, by the same
// rule as the app (public/app/variables.js): `$name` and `${name}` of a
// variable of the dashboard are replaced; several values become `(a|b)`
// with regex metacharacters escaped, "All" becomes `.*`.
//
// A value is accepted only where it cannot change the query's shape: a
// custom variable's value must be one of its options; any other value must
// be made of letters, digits and `_ - . : / @ + = , %` and spaces, so it can
// stand inside a quoted label matcher and nowhere break out of it.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plexora::sharing {

inline constexpr std::string_view kAllValue = "$__all";

// The values of each variable, by name, from the viewer's choice `chosen`
// ({"name": ["value", ...]} or {"name": "value"}) checked against the
// dashboard's `variables`; a variable not chosen takes its default or first
// option. kInvalid, naming the variable, for a value not accepted.
Result<std::map<std::string, std::vector<std::string>>> ChosenValues(
    const boost::json::array& variables, const boost::json::object& chosen);

// `text` with the values put in (the query form).
std::string Interpolate(std::string_view text,
                        const std::map<std::string, std::vector<std::string>>& values);

// What a shared panel's data request runs: its stored data source and a
// query request {"queries": [{"refId", "expr", "instant"}], "from", "to",
// "step"} for the data-source proxy. A panel of a URL data source's
// document ("stored") has one query with no expression, the fetch of the
// source's stored address; for a Prometheus panel the expressions are the
// panel's stored ones (the empty ones left out, unnamed ones named A, B,
// ... as the app names them) with the viewer's variable values put in. `dashboard` is
// the stored document (its "Data"); `asked` is the viewer's
// {"panel": id, "vars": {...}, "from", "to", "step"}, whose other keys
// ("queries" included) are never read. kNotFound for no such panel or a
// panel without a data source; kInvalid for a refused value.
struct SharedQueries {
  std::string datasource;
  boost::json::object request;
};
Result<SharedQueries> SharedPanelQueries(const boost::json::object& dashboard,
                                         const boost::json::object& asked);

// The address a shared Link panel shows, as stored: the one URL a share
// may have rendered for that panel (the viewer names the panel, never the
// URL). `dashboard` is the stored document. kNotFound for no Link panel
// `panel` or one without an address.
Result<std::string> SharedLinkUrl(const boost::json::object& dashboard, std::string_view panel);

// What a shared query variable's options come from: its stored data source
// and its stored `label_values([metric,] label)` query, read by the app's
// rule (public/app/variables.js). The viewer names the variable, never the
// query. kNotFound for no query variable `name` or one whose query is not
// of that form or has no data source.
struct SharedLabelQuery {
  std::string datasource;
  std::string label;
  std::string match;  // the series selector; empty for every series
};
Result<SharedLabelQuery> SharedVariableQuery(const boost::json::object& dashboard,
                                             std::string_view name);

}  // namespace plexora::sharing
