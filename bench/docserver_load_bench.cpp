// Load on the document server over loopback: durable single inserts,
// get_all by a secondary index, and counter updates, each at 1, 8 and 64
// concurrent clients (one connection and one thread per client, each
// sending its next query when the last is answered). Then reads measured
// while 64 clients insert, to show that reads do not wait behind commits.
// Prints ops/s and p50/p99 latency per run. Then inserts while changefeeds
// on the table follow them, some reading and some stalled, to show that feeds
// do not hold the writer back. PLEXORA_BENCH_SECONDS sets the length of each
// run (default 2).
//
// With PLEXORA_BENCH_PORT it starts no server and loads whatever answers on
// that loopback port (the document server's binary, or a real RethinkDB), as
// a load generator of its own process; PLEXORA_BENCH_SERVER_PID then names
// the process whose CPU time per operation is reported. With RESULTS_ROWS
// each run is also appended to that file as a row of the results table
// (name, ops/s, p50, p99, errors), named after PLEXORA_BENCH_LABEL; the
// feed and mixed runs are the in-process mode's alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "docserver/net/server.h"
#include "reql/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string hello;
    plexora::reql::PutU32(hello, 0x400c2d20);  // V0_4, empty key, JSON
    plexora::reql::PutU32(hello, 0);
    plexora::reql::PutU32(hello, 0x7e6970c7);
    Send(hello);
    if (Read(8) != std::string("SUCCESS\0", 8)) std::abort();
  }
  ~Client() { ::close(fd_); }

  // One query, answered; returns the response payload.
  std::string Query(const std::string& json) {
    Send(plexora::reql::EncodeFrame(++token_, json));
    return Response();
  }
  // The next batch of the last query's stream (a CONTINUE).
  std::string Continue() {
    Send(plexora::reql::EncodeFrame(token_, "[2]"));
    return Response();
  }

 private:
  std::string Response() {
    std::string header = Read(plexora::reql::kFrameHeaderBytes);
    auto h =
        plexora::reql::DecodeFrameHeader(reinterpret_cast<const unsigned char*>(header.data()));
    return Read(h.length);
  }
  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
    return out;
  }
  int fd_;
  int64_t token_ = 0;
};

struct Result {
  double ops_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  // CPU time of the whole process minus that of the client threads, per
  // operation: the server's own cost, which scheduling noise does not blur.
  double server_cpu_us = 0;
  size_t errors = 0;
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of another process, from /proc; 0 when unknown.
double OtherProcessCpuSeconds(long pid) {
  if (pid <= 0) return 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // After the name: state and eleven more fields, then utime and stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ServerPid() {
  const char* s = std::getenv("PLEXORA_BENCH_SERVER_PID");
  return s ? std::atol(s) : 0;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `make(client, seq)` builds each query; a response that is not a success
// counts as an error.
Result Load(int port, int clients, double seconds,
            const std::function<std::string(int, int64_t)>& make) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<double> client_cpu(static_cast<size_t>(clients));
  std::atomic<size_t> errors{0};
  std::latch ready(clients);
  std::latch go(1);
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      ready.count_down();
      go.wait();
      double cpu_start = ThreadCpuSeconds();
      auto& mine = latencies[static_cast<size_t>(c)];
      for (int64_t seq = 0; Clock::now() < deadline; ++seq) {
        std::string q = make(c, seq);
        auto start = Clock::now();
        std::string r = client.Query(q);
        auto end = Clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        if (r.compare(0, 6, R"({"t":1)") != 0 && r.compare(0, 6, R"({"t":2)") != 0) ++errors;
      }
      client_cpu[static_cast<size_t>(c)] = ThreadCpuSeconds() - cpu_start;
    });
  }
  ready.wait();
  const long server_pid = ServerPid();
  double process_cpu_start = server_pid ? OtherProcessCpuSeconds(server_pid) : ProcessCpuSeconds();
  auto start = Clock::now();
  deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.count_down();
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double server_cpu;
  if (server_pid) {
    server_cpu = OtherProcessCpuSeconds(server_pid) - process_cpu_start;
  } else {
    server_cpu = ProcessCpuSeconds() - process_cpu_start;
    for (double c : client_cpu) server_cpu -= c;
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.errors = errors;
  if (all.empty()) return r;
  r.ops_per_second = static_cast<double>(all.size()) / elapsed;
  r.server_cpu_us = std::max(0.0, server_cpu) * 1e6 / static_cast<double>(all.size());
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

void Print(const char* name, int clients, const Result& r) {
  std::printf(
      "%-34s clients=%-3d ops/s=%9.0f  p50=%8.1f us  p99=%9.1f us  server CPU/op=%6.1f us%s\n",
      name, clients, r.ops_per_second, r.p50_us, r.p99_us, r.server_cpu_us,
      r.errors ? ("  ERRORS=" + std::to_string(r.errors)).c_str() : "");
  std::fflush(stdout);
  if (const char* rows = std::getenv("RESULTS_ROWS")) {
    const char* label = std::getenv("PLEXORA_BENCH_LABEL");
    if (FILE* f = std::fopen(rows, "a")) {
      std::fprintf(f, "%s %s, %d client%s\t%.0f\t%.0fus\t%.0fus\t%zu\tCPU %.1f us/op\n",
                   label ? label : "document server", name, clients, clients == 1 ? "" : "s",
                   r.ops_per_second, r.p50_us, r.p99_us, r.errors, r.server_cpu_us);
      std::fclose(f);
    }
  }
}

}  // namespace

// Tables, the index and the data every run needs.
void Prepare(int port) {
  Client setup(port);
  for (const char* table : {"ins", "users", "master"}) {
    setup.Query(std::string(R"([1,[60,[")") + table + R"("]]])");
    setup.Query(std::string(R"([1,[177,[[15,[")") + table + R"("]]]]])");  // wait: ready
  }
  setup.Query(
      R"([1,[75,[[15,["users"]],"AccountId",[69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]]]]]]]]])");
  setup.Query(R"([1,[140,[[15,["users"]]]]])");  // index_wait
  // 10,000 users over 1,000 accounts: each lookup finds 10.
  setup.Query(
      R"([1,[56,[[15,["users"]],[38,[[173,[10000]],[69,[[2,[1]],{"id":[10,[1]],"AccountId":[28,[[10,[1]],1000]],"Login":[24,["user-",[51,[[10,[1]],"string"]]]]}]]]]]]])");
  setup.Query(R"([1,[56,[[15,["master"]],{"id":"ids","n":0}]]])");
}

int RunAll(int port, double seconds, bool in_process);

int main() {
  double seconds = 2;
  if (const char* s = std::getenv("PLEXORA_BENCH_SECONDS")) seconds = std::max(0.2, std::atof(s));
  if (const char* p = std::getenv("PLEXORA_BENCH_PORT")) {
    int port = std::atoi(p);
    Prepare(port);
    return RunAll(port, seconds, false);
  }
  auto dir = std::filesystem::temp_directory_path() /
             ("plexora-docserver-bench-" + std::to_string(::getpid()));
  plexora::docserver::ServerOptions options;
  options.port = 0;
  options.directory = dir.string();
  auto server = plexora::docserver::DocServer::Start(options);
  if (!server.ok()) {
    std::fprintf(stderr, "cannot start the document server: %s\n",
                 server.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (*server)->Run(); });
  // Stops the server, waits for its loop and removes its data directory.
  auto shut_down = [&] {
    (*server)->Stop();
    serving.join();
    server->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  };
  int port = (*server)->port();
  Prepare(port);
  RunAll(port, seconds, true);
  return shut_down();
}

int RunAll(int port, double seconds, bool in_process) {
  const char* label = std::getenv("PLEXORA_BENCH_LABEL");
  std::printf("%s load on port %d, %u cores, %.1f s per run, durable writes\n",
              label ? label : "document server", port, std::thread::hardware_concurrency(),
              seconds);
  const std::string pad(100, 'x');
  auto insert = [&](int c, int64_t seq) {
    return R"([1,[56,[[15,["ins"]],{"c":)" + std::to_string(c) + R"(,"s":)" + std::to_string(seq) +
           R"(,"pad":")" + pad + R"("}]]])";
  };
  auto get_all = [](int c, int64_t seq) {
    uint64_t k = (static_cast<uint64_t>(c) * 7919 + static_cast<uint64_t>(seq) * 104729) % 1000;
    return R"([1,[78,[[15,["users"]],[2,[)" + std::to_string(k) + R"(]]],{"index":"AccountId"}]])";
  };
  auto counter = [](int, int64_t) {
    return std::string(
        R"([1,[53,[[16,[[15,["master"]],"ids"]],[69,[[2,[1]],{"n":[24,[[170,[[10,[1]],"n"]],1]]}]]],{"return_changes":true}]])");
  };
  // PLEXORA_BENCH_ONLY=insert|get_all|counter|mixed runs just that part.
  const char* only = std::getenv("PLEXORA_BENCH_ONLY");
  auto wanted = [only](const char* part) { return !only || std::string(only) == part; };
  for (int clients : {1, 8, 64}) {
    if (wanted("insert"))
      Print("insert (durable, single doc)", clients, Load(port, clients, seconds, insert));
  }
  for (int clients : {1, 8, 64}) {
    if (wanted("get_all"))
      Print("get_all by secondary index", clients, Load(port, clients, seconds, get_all));
  }
  for (int clients : {1, 8, 64}) {
    if (wanted("counter"))
      Print("counter update (one document)", clients, Load(port, clients, seconds, counter));
  }
  if (!in_process) return 0;
  if (wanted("feeds")) {
    // 16 feeds that read every change, and 4 that never ask for more (their
    // queues overflow).
    constexpr int kReading = 16, kStalled = 4;
    std::atomic<bool> following{true};
    std::atomic<size_t> delivered{0};
    std::latch subscribed(kReading + kStalled);
    std::vector<std::thread> feeds;
    for (int i = 0; i < kReading + kStalled; ++i) {
      feeds.emplace_back([&, i] {
        Client feed(port);
        feed.Query(i < kReading ? R"([1,[152,[[15,["ins"]]]]])"
                                : R"([1,[152,[[15,["ins"]]],{"changefeed_queue_size":1000}]])");
        subscribed.count_down();
        if (i >= kReading) {
          while (following.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        while (following.load()) {
          std::string batch = feed.Continue();
          for (size_t at = batch.find("new_val"); at != std::string::npos;
               at = batch.find("new_val", at + 7)) {
            delivered.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    subscribed.wait();
    for (int clients : {8, 64}) {
      size_t before = delivered.load();
      auto start = Clock::now();
      Print("insert, 16 feeds reading, 4 stalled", clients, Load(port, clients, seconds, insert));
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%-34s rows delivered/s=%9.0f\n", "  changes sent to the 16 feeds",
                  static_cast<double>(delivered.load() - before) / elapsed);
    }
    following = false;
    // One more write wakes the readers waiting on a CONTINUE.
    Client last(port);
    last.Query(insert(0, -1));
    for (auto& t : feeds) t.join();
  }
  if (!wanted("mixed")) return 0;

  // Reads while 64 clients keep the writer committing.
  std::atomic<bool> writing{true};
  std::thread writers([&] {
    while (writing.load()) Load(port, 64, seconds / 4, insert);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Print("get_all during 64-client inserts", 1, Load(port, 1, seconds, get_all));
  writing = false;
  writers.join();
  return 0;
}
