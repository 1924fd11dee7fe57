#include "api/metrics_page.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "base/ascii.h"
#include "base/version.h"
#include "metrics/metrics.h"

namespace plexora::api {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Indexed by the same class number as the second index of HttpFigures::requests, so entry 0 has to
// be the 1xx class. If kStatusClasses grows, add a name here: a missing entry would be a null
// pointer, from which no label text can be made.
constexpr const char* kStatusClassNames[metrics::kStatusClasses] = {"1xx", "2xx", "3xx", "4xx",
                                                                    "5xx"};

// The list of metrics starts empty; callers push one entry for each label set.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  return MetricFamily{name, help, type, {}};
}

// The type picks the member that gets the number, and the serializer reads the member matching the
// family's type, so both must be given the same type. Anything but Counter lands in the gauge;
// histograms go through HistogramOf.
ClientMetric Value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

MetricFamily One(const char* name, const char* help, MetricType type, double v) {
  MetricFamily f = Family(name, help, type);
  f.metric.push_back(Value(type, v));
  return f;
}

// The source keeps a separate count for each bucket, while Prometheus expects each bucket to
// include all the smaller ones, hence the running sum: counts of 3, 2 and 1 come out as 3, 5 and
// 6.
ClientMetric HistogramOf(const metrics::Histogram& h,
                         std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < metrics::Histogram::kBoundsNs.size(); ++i) {
    cumulative += h.bucket(i);
    // Bounds go from nanoseconds to seconds. Dividing by a double keeps the fractions: 5,000,000
    // ns becomes 0.005, where integer division would give 0.
    m.histogram.bucket.push_back({cumulative, metrics::Histogram::kBoundsNs[i] / 1e9});
  }
  // The bucket after the last bound counts the samples above every bound and becomes the +Inf
  // bucket.
  cumulative += h.bucket(metrics::Histogram::kBoundsNs.size());
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // Taken from the running sum, not from a separate counter, so the count equals the +Inf bucket
  // even if samples arrive during the read.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(h.sum_ns()) / 1e9;
  return m;
}

MetricFamily OneHistogram(const char* name, const char* help, const metrics::Histogram& h) {
  MetricFamily f = Family(name, help, MetricType::Histogram);
  f.metric.push_back(HistogramOf(h));
  return f;
}

void HttpFamilies(std::vector<MetricFamily>& out) {
  const metrics::HttpFigures& http = metrics::Http();
  MetricFamily requests =
      Family("plexora_http_requests_total",
             "HTTP requests answered, by route group and status class", MetricType::Counter);
  MetricFamily latency =
      Family("plexora_http_request_duration_seconds",
             "Time from a request's arrival to its reply being ready, by route group",
             MetricType::Histogram);
  // Every group and class pair gets a series, including those still at zero, so a series doesn't
  // first appear with its first request.
  for (size_t g = 0; g < metrics::kRouteGroups; ++g) {
    std::string group(metrics::RouteGroupName(static_cast<metrics::RouteGroup>(g)));
    for (size_t k = 0; k < metrics::kStatusClasses; ++k) {
      requests.metric.push_back(Value(MetricType::Counter,
                                      static_cast<double>(http.requests[g][k].value()),
                                      {{"group", group}, {"code", kStatusClassNames[k]}}));
    }
    // Latency is split by group only, so this stands outside the loop over status classes.
    latency.metric.push_back(HistogramOf(http.latency[g], {{"group", group}}));
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));
  out.push_back(One("plexora_http_requests_in_flight", "HTTP requests being served now",
                    MetricType::Gauge, static_cast<double>(http.in_flight.value())));
}

void DbFamilies(std::vector<MetricFamily>& out) {
  const metrics::DbFigures& db = metrics::Db();
  metrics::DbFigures::Connections conns;
  if (db.SampleConnections(&conns)) {
    out.push_back(One("plexora_db_connections_open",
                      "Connections to the database server, in use or idle", MetricType::Gauge,
                      static_cast<double>(conns.open)));
    out.push_back(One("plexora_db_connections_idle",
                      "Connections to the database server waiting in the pool", MetricType::Gauge,
                      static_cast<double>(conns.idle)));
  }
  out.push_back(One("plexora_db_queries_running", "Database queries waiting for their answer",
                    MetricType::Gauge, static_cast<double>(db.queries_running.value())));
  out.push_back(OneHistogram("plexora_db_query_duration_seconds",
                             "Time a database query took, to its first answer", db.query_latency));
  MetricFamily errors =
      Family("plexora_db_errors_total",
             "Database queries that failed, by kind: connect (no connection could be had), "
             "exchange (the connection failed or a deadline passed), server (the server "
             "answered with an error)",
             MetricType::Counter);
  for (size_t k = 0; k < metrics::kDbErrorKinds; ++k) {
    errors.metric.push_back(
        Value(MetricType::Counter, static_cast<double>(db.errors[k].value()),
              {{"kind", std::string(metrics::DbErrorName(static_cast<metrics::DbError>(k)))}}));
  }
  out.push_back(std::move(errors));
}

// Running and waiting rise and fall, so they are gauges; refused and killed are running totals, so
// they are counters.
void RenderFamilies(std::vector<MetricFamily>& out) {
  const metrics::RenderFigures& r = metrics::Render();
  out.push_back(One("plexora_renders_running", "Renderer children running now", MetricType::Gauge,
                    static_cast<double>(r.running.value())));
  out.push_back(One("plexora_renders_waiting", "Renders waiting for a slot", MetricType::Gauge,
                    static_cast<double>(r.waiting.value())));
  out.push_back(One("plexora_renders_refused_busy_total",
                    "Renders refused because no slot freed up in time", MetricType::Counter,
                    static_cast<double>(r.refused_busy.value())));
  out.push_back(One("plexora_renders_killed_total", "Renders killed at the time limit",
                    MetricType::Counter, static_cast<double>(r.killed.value())));
  out.push_back(OneHistogram("plexora_render_duration_seconds",
                             "Time a renderer child ran, from its start to its end or kill",
                             r.duration));
}

void HashFamilies(std::vector<MetricFamily>& out) {
  const metrics::HashFigures& h = metrics::Hashing();
  out.push_back(One("plexora_password_hashes_running", "Password hashes being computed now",
                    MetricType::Gauge, static_cast<double>(h.running.value())));
  out.push_back(One("plexora_password_hashes_waiting", "Password hashes waiting for a thread",
                    MetricType::Gauge, static_cast<double>(h.waiting.value())));
  out.push_back(One("plexora_password_hashes_refused_total",
                    "Logins turned away because too many hashes were waiting", MetricType::Counter,
                    static_cast<double>(h.refused.value())));
  out.push_back(One("plexora_password_hashes_dropped_total",
                    "Queued hashes dropped because their requester had hung up",
                    MetricType::Counter, static_cast<double>(h.dropped.value())));
}

void LogFamilies(std::vector<MetricFamily>& out) {
  out.push_back(One("plexora_log_queue_full_waits_total",
                    "Log calls that found the log queue full and waited", MetricType::Counter,
                    static_cast<double>(metrics::Log().full_waits.value())));
}

// Resident set size from /proc/self/statm (its second field, in pages).
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The first field is read only to get past it. With 4096-byte pages, 2500 resident pages give
  // 10,240,000 bytes; a failed read gives 0.
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (struct dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other names are descriptor numbers. With 0, 1 and 2 open and the
    // directory itself on 3, four names are counted and 3 is returned.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // not the one reading the directory
}

// When the process started, from the boot time and its start in clock
// ticks (/proc/self/stat field 22).
double StartTime() {
  // Worked out once, on the first call, since the start time can't change; initialization of a
  // local static is thread-safe. A 0 from a failed read is kept as well.
  static const double at = [] {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. Adding 2 then skips it and the space, and the rest begins at the
    // state letter.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::string rest = line.substr(close + 2);
    unsigned long long start_ticks = 0;
    // Fields after the name start at 3 (state); field 22 is the start time.
    char state = 0;
    int matched = std::sscanf(rest.c_str(),
                              "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d "
                              "%*d %*d %*d %llu",
                              &state, &start_ticks);
    // Fields read with %* aren't counted, so a full match is 2: the state and the start ticks.
    if (matched != 2) return 0.0;
    std::ifstream procstat("/proc/stat");
    std::string key;
    double btime = 0;
    while (procstat >> key) {
      if (key == "btime") {
        procstat >> btime;
        break;
      }
    }
    // The boot time is in seconds since the epoch and the ticks count from boot: at 100 ticks a
    // second, 12345 ticks add 123.45 seconds.
    return btime + static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }();
  return at;
}

void ProcessFamilies(std::vector<MetricFamily>& out) {
  out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes",
                    MetricType::Gauge, ResidentBytes()));
  out.push_back(One("process_open_fds", "Number of open file descriptors", MetricType::Gauge,
                    OpenDescriptors()));
  struct rlimit lim {};
  // An unlimited soft limit has no meaningful number, so the family is left out then, as it is
  // when the call fails.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors",
                      MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  struct rusage use {};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    // Whole seconds and microseconds are summed separately, then joined: 1 s 700,000 us of user
    // time and 600,000 us of system time give 1 + 1.3 = 2.3.
    double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                 static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    out.push_back(One("process_cpu_seconds_total", "User and system CPU time spent in seconds",
                      MetricType::Counter, cpu));
  }
  out.push_back(One("process_start_time_seconds",
                    "Start time of the process since the Unix epoch in seconds", MetricType::Gauge,
                    StartTime()));
}

// Which build answers, as the usual constant 1 with the facts as labels.
void BuildFamily(std::vector<MetricFamily>& out) {
  MetricFamily f = Family("plexora_build_info",
                          "Always 1; the labels name the version and the compiler of this build",
                          MetricType::Gauge);
  f.metric.push_back(
      Value(MetricType::Gauge, 1, {{"version", std::string(kVersion)}, {"compiler", __VERSION__}}));
  out.push_back(std::move(f));
}

}  // namespace

std::string MetricsPage() {
  std::vector<MetricFamily> families;
  BuildFamily(families);
  HttpFamilies(families);
  DbFamilies(families);
  RenderFamilies(families);
  HashFamilies(families);
  LogFamilies(families);
  ProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  // The length test comes first because the last test reads the character right after the scheme.
  // "BEARER abc" passes, while "Bearerabc" fails for want of the space.
  if (authorization.size() <= kScheme.size() ||
      !EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return false;
  }
  // Still starts with the separating space, which the trimming removes along with extra ones:
  // "Bearer  abc " leaves "abc".
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  // Digests of equal length, compared in constant time: neither the
  // position of the first difference nor the token's length shows.
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr);
  EVP_Digest(token.data(), token.size(), b, &nb, EVP_sha256(), nullptr);
  return na == nb && CRYPTO_memcmp(a, b, na) == 0;
}

}  // namespace plexora::api
