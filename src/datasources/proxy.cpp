#include "datasources/proxy.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "stores/store.h"

namespace plexora::datasources {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One running call to a data source, counted against the process's bound.
class Slot {
 public:
  Slot(std::atomic<int>& running, int most) : running_(running) {
    taken_ = running_.fetch_add(1, std::memory_order_relaxed) < most;
    if (!taken_) running_.fetch_sub(1, std::memory_order_relaxed);
  }
  ~Slot() {
    if (taken_) running_.fetch_sub(1, std::memory_order_relaxed);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string Authorization(const models::DataSourceCredential& c) {
  if (c.Type == "bearer") return "Bearer " + c.Token;
  if (c.Type != "basic") return {};
  std::string plain = c.User + ":" + c.Password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

Error Busy(int most) {
  return Error("the server is running " + std::to_string(most) +
                   " data source queries already (PLEXORA_DATASOURCE_QUERIES); try again shortly",
               ErrorCode::kBusy);
}

Result<double> NumberField(const json::object& o, std::string_view key, bool required) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) return Error("\"" + std::string(key) + "\" is required", ErrorCode::kInvalid);
    return 0.0;
  }
  if (v->is_number()) return v->to_number<double>();
  if (v->is_string()) {
    std::string text(v->get_string());
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return d;
  }
  return Error("\"" + std::string(key) + "\" must be a number", ErrorCode::kInvalid);
}

// A sample's value: Prometheus sends numbers as texts, "NaN" and "+Inf"
// among them, which JSON cannot carry.
json::value SampleValue(const json::value& v) {
  if (!v.is_string()) return nullptr;
  std::string text(v.get_string());
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d)) return nullptr;
  return d;
}

// [time, "value"]: appends both, or fails.
bool AddSample(const json::value& pair, json::array& times, json::array& values) {
  const json::array* p = pair.if_array();
  if (p == nullptr || p->size() != 2 || !(*p)[0].is_number()) return false;
  times.push_back((*p)[0].to_number<double>());
  values.push_back(SampleValue((*p)[1]));
  return true;
}

Error NotPrometheus(const FetchReply& reply) {
  std::string what = "the data source answered HTTP " + std::to_string(reply.status);
  if (!reply.content_type.empty()) what += " (" + reply.content_type + ")";
  return Error(what + ", not Prometheus's JSON", ErrorCode::kUnavailable);
}

// The "data" of a Prometheus answer; Prometheus's own error as it said
// it; or why the answer is not Prometheus's.
Result<json::value> PrometheusData(const FetchReply& reply) {
  boost::system::error_code ec;
  json::value doc = json::parse(reply.body, ec);
  json::object* o = ec ? nullptr : doc.if_object();
  const json::value* status = o ? o->if_contains("status") : nullptr;
  if (status != nullptr && status->is_string() && status->get_string() == "error") {
    const json::value* text = o->if_contains("error");
    return Error(text && text->is_string() ? std::string(text->get_string()) : "error",
                 ErrorCode::kInvalid);
  }
  json::value* data = o ? o->if_contains("data") : nullptr;
  if (data != nullptr) return std::move(*data);
  if (reply.status == 401 || reply.status == 403) {
    return Error(
        "the data source refused the credential (HTTP " + std::to_string(reply.status) + ")",
        ErrorCode::kInvalid);
  }
  return NotPrometheus(reply);
}

}  // namespace

Result<std::vector<PanelQuery>> ReadQueries(const json::value& body, QueryRange& range) {
  const json::object* o = body.if_object();
  if (o == nullptr) return Error("the body must be a JSON object", ErrorCode::kInvalid);
  auto from = NumberField(*o, "from", true);
  if (!from) return from.error();
  auto to = NumberField(*o, "to", true);
  if (!to) return to.error();
  auto step = NumberField(*o, "step", false);
  if (!step) return step.error();
  range = QueryRange{*from, *to, *step};
  const json::value* qs = o->if_contains("queries");
  if (qs == nullptr || !qs->is_array() || qs->get_array().empty()) {
    return Error("\"queries\" must be a non-empty array", ErrorCode::kInvalid);
  }
  if (qs->get_array().size() > kMostQueries) {
    return Error("at most " + std::to_string(kMostQueries) + " queries at once",
                 ErrorCode::kInvalid);
  }
  std::vector<PanelQuery> out;
  for (const json::value& q : qs->get_array()) {
    const json::object* qo = q.if_object();
    if (qo == nullptr) return Error("each query must be an object", ErrorCode::kInvalid);
    PanelQuery pq;
    if (const json::value* r = qo->if_contains("refId"); r != nullptr && r->is_string()) {
      pq.refId = std::string(r->get_string());
    } else {
      pq.refId = std::string(1, static_cast<char>('A' + out.size() % 26));
    }
    const json::value* e = qo->if_contains("expr");
    if (e == nullptr || !e->is_string()) {
      return Error("each query needs \"expr\", a text", ErrorCode::kInvalid);
    }
    pq.expr = std::string(e->get_string());
    if (pq.expr.size() > kMostExpression) {
      return Error("a query is longer than " + std::to_string(kMostExpression) + " bytes",
                   ErrorCode::kInvalid);
    }
    if (const json::value* i = qo->if_contains("instant"); i != nullptr && i->is_bool()) {
      pq.instant = i->get_bool();
    }
    out.push_back(std::move(pq));
  }
  return out;
}

Result<json::object> PrometheusFrame(const FetchReply& reply, uint64_t max_points) {
  boost::system::error_code ec;
  json::value doc = json::parse(reply.body, ec);
  const json::object* o = ec ? nullptr : doc.if_object();
  const json::value* status = o != nullptr ? o->if_contains("status") : nullptr;
  if (status == nullptr || !status->is_string()) return NotPrometheus(reply);
  if (status->get_string() == "error") {
    json::object frame;
    const json::value* text = o->if_contains("error");
    frame["error"] =
        text != nullptr && text->is_string() ? text->get_string() : json::string("error");
    if (const json::value* type = o->if_contains("errorType"); type && type->is_string()) {
      frame["errorType"] = type->get_string();
    }
    return frame;
  }
  const json::value* data = o->if_contains("data");
  if (status->get_string() != "success" || data == nullptr || !data->is_object()) {
    return NotPrometheus(reply);
  }
  const json::object& d = data->get_object();
  const json::value* type = d.if_contains("resultType");
  const json::value* result = d.if_contains("result");
  if (type == nullptr || !type->is_string() || result == nullptr) return NotPrometheus(reply);

  json::array series;
  auto too_many = [&](size_t n) {
    return Error("a series has " + std::to_string(n) + " points, more than the " +
                     std::to_string(max_points) + " allowed (PLEXORA_DATASOURCE_MAX_POINTS); " +
                     "use a larger step",
                 ErrorCode::kInvalid);
  };
  if (type->get_string() == "matrix" || type->get_string() == "vector") {
    const bool matrix = type->get_string() == "matrix";
    if (!result->is_array()) return NotPrometheus(reply);
    for (const json::value& s : result->get_array()) {
      const json::object* so = s.if_object();
      if (so == nullptr) return NotPrometheus(reply);
      json::object labels;
      if (const json::value* m = so->if_contains("metric"); m != nullptr && m->is_object()) {
        labels = m->get_object();
      }
      json::array times, values;
      if (matrix) {
        const json::value* vs = so->if_contains("values");
        if (vs == nullptr || !vs->is_array()) return NotPrometheus(reply);
        if (vs->get_array().size() > max_points) return too_many(vs->get_array().size());
        times.reserve(vs->get_array().size());
        values.reserve(vs->get_array().size());
        for (const json::value& pair : vs->get_array()) {
          if (!AddSample(pair, times, values)) return NotPrometheus(reply);
        }
      } else {
        const json::value* v = so->if_contains("value");
        if (v == nullptr || !AddSample(*v, times, values)) return NotPrometheus(reply);
      }
      series.push_back(json::object{{"labels", std::move(labels)},
                                    {"times", std::move(times)},
                                    {"values", std::move(values)}});
    }
  } else if (type->get_string() == "scalar" || type->get_string() == "string") {
    json::array times, values;
    if (!AddSample(*result, times, values)) return NotPrometheus(reply);
    series.push_back(json::object{
        {"labels", json::object{}}, {"times", std::move(times)}, {"values", std::move(values)}});
  } else {
    return NotPrometheus(reply);
  }
  json::object frame{{"series", std::move(series)}};
  if (const json::value* w = o->if_contains("warnings"); w != nullptr && w->is_array()) {
    frame["warnings"] = *w;
  }
  return frame;
}

asio::awaitable<Result<FetchReply>> Proxy::Call(const models::DataSource* source,
                                                const FetchRequest* request) {
  Slot slot(running_, settings_.max_running);
  if (!slot.taken()) co_return Busy(settings_.max_running);
  auto fetching = Fetch(request, &settings_);
  co_return co_await std::move(fetching);
}

asio::awaitable<void> Proxy::RunOne(const models::DataSource* source, const PanelQuery* query,
                                    const QueryRange* range, json::object* frame) {
  (*frame)["refId"] = query->refId;
  FetchRequest request;
  request.base_url = source->Url;
  request.authorization = Authorization(source->Credential);
  if (source->Kind == models::kUrlKind) {
    // The document gets the range, for a server that can use it.
    std::string q = "from=" + Number(range->from) + "&to=" + Number(range->to);
    request.path = "";
    request.query = q;
    auto fetching = Call(source, &request);
    auto got = co_await std::move(fetching);
    if (!got) {
      (*frame)["error"] = got.error().message();
      co_return;
    }
    if (got->status < 200 || got->status > 299) {
      (*frame)["error"] = "the data source answered HTTP " + std::to_string(got->status);
      co_return;
    }
    (*frame)["contentType"] = got->content_type;
    (*frame)["text"] = got->body;
    co_return;
  }

  if (query->expr.empty()) {
    (*frame)["series"] = json::array{};
    co_return;
  }
  std::string form = "query=" + FormEscape(query->expr);
  if (query->instant) {
    request.path = "/api/v1/query";
    form += "&time=" + Number(range->to);
  } else {
    request.path = "/api/v1/query_range";
    form += "&start=" + Number(range->from) + "&end=" + Number(range->to) +
            "&step=" + Number(range->step);
  }
  request.form = std::move(form);
  auto fetching = Call(source, &request);
  auto got = co_await std::move(fetching);
  if (!got) {
    (*frame)["error"] = got.error().message();
    co_return;
  }
  auto parsed = PrometheusFrame(*got, settings_.max_points);
  if (!parsed) {
    (*frame)["error"] = parsed.error().message();
    co_return;
  }
  for (auto& [k, v] : *parsed) (*frame)[k] = std::move(v);
}

asio::awaitable<Result<json::array>> Proxy::RunQueries(const models::DataSource* source,
                                                       const std::vector<PanelQuery>* queries,
                                                       const QueryRange* range) {
  const QueryRange& r = *range;
  if (!std::isfinite(r.from) || !std::isfinite(r.to) || !(r.from <= r.to)) {
    co_return Error("\"from\" must be a time before \"to\"", ErrorCode::kInvalid);
  }
  bool any_range = false;
  for (const PanelQuery& q : *queries) any_range = any_range || !q.instant;
  if (source->Kind == models::kPrometheusKind && any_range) {
    if (!std::isfinite(r.step) || !(r.step >= 0.001)) {
      co_return Error("\"step\" must be a number of seconds, at least 0.001", ErrorCode::kInvalid);
    }
    double points = std::floor((r.to - r.from) / r.step) + 1;
    if (points > static_cast<double>(settings_.max_points)) {
      co_return Error("the range and step ask for " + Number(points) + " points a series, more " +
                          "than the " + std::to_string(settings_.max_points) +
                          " allowed (PLEXORA_DATASOURCE_MAX_POINTS); use a larger step",
                      ErrorCode::kInvalid);
    }
  }

  std::vector<json::object> frames(queries->size());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  size_t left = queries->size();
  for (size_t i = 0; i < queries->size(); ++i) {
    asio::co_spawn(ex, RunOne(source, &(*queries)[i], range, &frames[i]),
                   [&left, &all_done](std::exception_ptr) {
                     if (--left == 0) all_done.cancel();
                   });
  }
  // Every query ends by its own deadline, so this wait is bounded.
  while (left > 0) {
    auto waiting = all_done.async_wait(kTuple);
    (void)co_await std::move(waiting);
  }
  json::array out;
  out.reserve(frames.size());
  for (auto& f : frames) out.push_back(std::move(f));
  co_return out;
}

asio::awaitable<Result<json::array>> Proxy::RunStoredQueries(stores::Store* store,
                                                             int64_t accountId,
                                                             const std::string* dataSourceId,
                                                             const std::vector<PanelQuery>* queries,
                                                             const QueryRange* range) {
  auto loading = store->GetDataSource(*dataSourceId, accountId);
  auto source = co_await std::move(loading);
  if (!source) co_return source.error();
  auto running = RunQueries(&*source, queries, range);
  co_return co_await std::move(running);
}

asio::awaitable<Result<json::object>> Proxy::Test(const models::DataSource* source) {
  FetchRequest request;
  request.base_url = source->Url;
  request.authorization = Authorization(source->Credential);
  if (source->Kind == models::kUrlKind) {
    auto fetching = Call(source, &request);
    auto got = co_await std::move(fetching);
    if (!got) co_return got.error();
    if (got->status < 200 || got->status > 299) {
      co_return Error("the data source answered HTTP " + std::to_string(got->status),
                      ErrorCode::kUnavailable);
    }
    co_return json::object{
        {"status", got->status}, {"contentType", got->content_type}, {"bytes", got->body.size()}};
  }
  request.path = "/api/v1/status/buildinfo";
  auto fetching = Call(source, &request);
  auto got = co_await std::move(fetching);
  if (!got) co_return got.error();
  auto data = PrometheusData(*got);
  if (!data) co_return data.error();
  if (!data->is_object()) co_return NotPrometheus(*got);
  co_return std::move(data->get_object());
}

asio::awaitable<Result<json::array>> Proxy::Labels(const models::DataSource* source,
                                                   const std::string* label,
                                                   const std::string* match, bool names) {
  if (source->Kind != models::kPrometheusKind) {
    co_return Error("only a Prometheus data source has labels", ErrorCode::kInvalid);
  }
  FetchRequest request;
  request.base_url = source->Url;
  request.authorization = Authorization(source->Credential);
  if (names) {
    request.path = "/api/v1/labels";
  } else {
    request.path = "/api/v1/label/" + FormEscape(*label) + "/values";
  }
  if (!match->empty()) request.query = "match%5B%5D=" + FormEscape(*match);
  auto fetching = Call(source, &request);
  auto got = co_await std::move(fetching);
  if (!got) co_return got.error();
  auto data = PrometheusData(*got);
  if (!data) co_return data.error();
  if (!data->is_array()) co_return NotPrometheus(*got);
  co_return std::move(data->get_array());
}

}  // namespace plexora::datasources
