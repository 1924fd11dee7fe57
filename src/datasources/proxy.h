// The server's side of data sources: it runs a panel's queries against the
// stored data source (Prometheus's HTTP API, or a CSV/JSON document at a
// URL) and answers one normalised frame per query, so the browser never
// talks to the data source and never sees its credential.
//
// A frame is {"refId": ..., "series": [{"labels": {...}, "times": [unix
// seconds...], "values": [numbers, null for NaN and infinities]}]}, or for
// the URL kind {"refId", "contentType", "text"}, or {"refId", "error"} when
// that query failed; Prometheus's own error text is passed on as it said
// it, under "error", with its "errorType".
//
// Other modules (share links) call RunStoredQueries with the queries they
// hold; nothing else is needed from the caller but the owning account.
//
// Thread safety: one Proxy per process, shared by every request; the
// running-queries count is atomic, the settings are immutable.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "datasources/fetch.h"
#include "datasources/settings.h"
#include "models/data_source.h"

namespace plexora::stores {
class Store;
}

namespace plexora::datasources {

inline constexpr size_t kMostQueries = 32;
inline constexpr size_t kMostExpression = 16 * 1024;

struct PanelQuery {
  std::string refId;
  std::string expr;
  bool instant = false;
};

struct QueryRange {
  double from = 0;  // unix seconds
  double to = 0;
  double step = 0;  // seconds; ignored by instant queries
};

// Reads {"queries": [{"refId", "expr", "instant"}...], "from", "to",
// "step"} as the query endpoint takes it; the error says what is wrong.
Result<std::vector<PanelQuery>> ReadQueries(const boost::json::value& body, QueryRange& range);

// A Prometheus answer as a frame (without "refId"), or Prometheus's own
// error text, or why the answer is not Prometheus's.
Result<boost::json::object> PrometheusFrame(const FetchReply& reply, uint64_t max_points);

class Proxy {
 public:
  explicit Proxy(ProxySettings settings) : settings_(std::move(settings)) {}
  const ProxySettings& settings() const { return settings_; }

  // Every query of the list at once; the frames in the queries' order.
  // Fails as a whole only when the range is unfit.
  boost::asio::awaitable<Result<boost::json::array>> RunQueries(
      const models::DataSource* source, const std::vector<PanelQuery>* queries,
      const QueryRange* range);
  // Loads the data source of `accountId` (kNotFound for another account's)
  // and runs the queries on it.
  boost::asio::awaitable<Result<boost::json::array>> RunStoredQueries(
      stores::Store* store, int64_t accountId, const std::string* dataSourceId,
      const std::vector<PanelQuery>* queries, const QueryRange* range);

  // Prometheus's build information ({"version", "revision", ...}); for the
  // URL kind, the status and type of the document.
  boost::asio::awaitable<Result<boost::json::object>> Test(const models::DataSource* source);

  // Autocomplete: "__name__" values, label names, or one label's values,
  // optionally limited by a series selector `match`.
  boost::asio::awaitable<Result<boost::json::array>> Labels(const models::DataSource* source,
                                                            const std::string* label,
                                                            const std::string* match, bool names);

  int running() const { return running_.load(std::memory_order_relaxed); }

 private:
  friend class Slot;
  boost::asio::awaitable<Result<FetchReply>> Call(const models::DataSource* source,
                                                  const FetchRequest* request);
  boost::asio::awaitable<void> RunOne(const models::DataSource* source, const PanelQuery* query,
                                      const QueryRange* range, boost::json::object* frame);

  const ProxySettings settings_;
  std::atomic<int> running_{0};
};

}  // namespace plexora::datasources
