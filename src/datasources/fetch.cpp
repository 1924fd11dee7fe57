#include "datasources/fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>

namespace plexora::datasources {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMostRedirects = 3;
constexpr size_t kHeaderLimit = 64 * 1024;

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name, or an address without brackets
  std::string port;
  std::string path;   // the base path, without a trailing "/"
  std::string query;  // the base URL's own query (a document's), encoded

  bool operator==(const Origin& o) const {
    return scheme == o.scheme && host == o.host && port == o.port;
  }
  std::string Text() const {
    bool v6 = host.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  }
};

Result<Origin> OriginOf(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_scheme()) return Error("the data source's URL is not an absolute URL");
  Origin o;
  o.scheme = std::string(u->scheme());
  for (char& ch : o.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (o.scheme != "http" && o.scheme != "https") {
    return Error("the data source's URL must be http or https");
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    o.host = u->host_ipv6_address().to_string();
  } else {
    o.host = std::string(u->host());
  }
  if (o.host.empty()) return Error("the data source's URL has no host");
  o.port = u->has_port() ? std::string(u->port()) : (o.scheme == "https" ? "443" : "80");
  o.path = std::string(u->encoded_path());
  while (!o.path.empty() && o.path.back() == '/') o.path.pop_back();
  if (u->has_query()) o.query = std::string(u->encoded_query());
  return o;
}

std::string Seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// A resolution that a deadline may abandon: the system's resolver cannot be
// interrupted, so the lookup finishes on its own and drops its state.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
  tcp::resolver resolver;
  asio::steady_timer done;
  bool finished = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

// Owns `state` (a heap copy of the shared pointer) and `origin`, and frees
// them when the lookup is done, however long after its waiter gave up.
asio::awaitable<void> RunLookup(std::shared_ptr<Lookup>* state, Origin* origin) {
  std::unique_ptr<std::shared_ptr<Lookup>> own(state);
  std::unique_ptr<Origin> own_origin(origin);
  Lookup& l = **state;
  auto resolving = l.resolver.async_resolve(origin->host, origin->port, kTuple);
  auto [ec, results] = co_await std::move(resolving);
  l.ec = ec;
  l.results = std::move(results);
  l.finished = true;
  l.done.cancel();
}

// The addresses of the origin, every one of them allowed, or why not.
asio::awaitable<Result<tcp::resolver::results_type>> ResolveChecked(const Origin* origin,
                                                                    const ProxySettings* settings,
                                                                    Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Lookup>(ex);
  // The origin outlives the lookup only while we wait; the lookup gets its
  // own copy.
  auto* copy = new Origin(*origin);
  auto* holder = new std::shared_ptr<Lookup>(state);
  asio::co_spawn(ex, RunLookup(holder, copy), asio::detached);
  state->done.expires_at(deadline);
  auto waiting = state->done.async_wait(kTuple);
  (void)co_await std::move(waiting);
  if (!state->finished) {
    state->resolver.cancel();
    co_return Error("the data source's name " + origin->host + " did not resolve within " +
                        Seconds(settings->connect_timeout) + " s",
                    ErrorCode::kUnavailable);
  }
  if (state->ec) {
    co_return Error(
        "the data source's name " + origin->host + " does not resolve: " + state->ec.message(),
        ErrorCode::kUnavailable);
  }
  for (const auto& entry : state->results) {
    const auto address = entry.endpoint().address();
    if (settings->deny.Denied(address)) {
      co_return Error("refused: " + origin->host + " resolves to " + address.to_string() +
                          ", a denied address (PLEXORA_DATASOURCE_DENY)",
                      ErrorCode::kInvalid);
    }
  }
  co_return state->results;
}

std::string TransportError(const boost::system::error_code& ec, const ProxySettings* s,
                           bool connecting) {
  if (ec == beast::error::timeout) {
    return connecting ? "the data source did not accept a connection within " +
                            Seconds(s->connect_timeout) + " s"
                      : "the data source did not answer within " + Seconds(s->total_timeout) + " s";
  }
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow ||
      ec == bhttp::error::header_limit) {
    return "the data source's answer is larger than " + std::to_string(s->max_bytes) + " bytes";
  }
  if (connecting) return "the data source cannot be reached: " + ec.message();
  if (ec.category() == make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return "the data source did not answer HTTP: " + ec.message();
  }
  return "the connection to the data source failed: " + ec.message();
}

asio::ssl::context& ClientTls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

struct Exchange {
  bhttp::request<bhttp::string_body> request;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  beast::flat_buffer buffer;
};

// Writes the request and reads the answer on a connected stream.
template <class Stream>
asio::awaitable<Result<void>> Talk(Stream* stream, beast::tcp_stream* tcp, Exchange* x,
                                   const ProxySettings* s, Clock::time_point deadline) {
  tcp->expires_at(deadline);
  auto writing = bhttp::async_write(*stream, x->request, kTuple);
  auto [wec, wn] = co_await std::move(writing);
  if (wec) co_return Error(TransportError(wec, s, false), ErrorCode::kUnavailable);
  x->parser.emplace();
  x->parser->header_limit(kHeaderLimit);
  x->parser->body_limit(s->max_bytes);
  tcp->expires_at(deadline);
  auto reading = bhttp::async_read(*stream, x->buffer, *x->parser, kTuple);
  auto [rec, rn] = co_await std::move(reading);
  if (rec) co_return Error(TransportError(rec, s, false), ErrorCode::kUnavailable);
  co_return Ok();
}

asio::awaitable<Result<void>> ExchangeOnce(const Origin* origin, Exchange* x,
                                           const ProxySettings* s, Clock::time_point deadline) {
  Clock::time_point connect_deadline = std::min(deadline, Clock::now() + s->connect_timeout);
  auto resolving = ResolveChecked(origin, s, connect_deadline);
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return addresses.error();

  auto ex = co_await asio::this_coro::executor;
  if (origin->scheme == "https") {
    beast::ssl_stream<beast::tcp_stream> stream(ex, ClientTls());
    if (!SSL_set_tlsext_host_name(stream.native_handle(), origin->host.c_str())) {
      co_return Error("cannot set the TLS server name", ErrorCode::kUnavailable);
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(origin->host));
    beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
    tcp.expires_at(connect_deadline);
    auto connecting = tcp.async_connect(*addresses, kTuple);
    auto [cec, ep] = co_await std::move(connecting);
    if (cec) co_return Error(TransportError(cec, s, true), ErrorCode::kUnavailable);
    tcp.expires_at(deadline);
    auto shaking = stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    auto [hec] = co_await std::move(shaking);
    if (hec) {
      co_return Error("the TLS handshake with the data source failed: " + hec.message(),
                      ErrorCode::kUnavailable);
    }
    auto talking = Talk(&stream, &tcp, x, s, deadline);
    co_return co_await std::move(talking);
  }
  beast::tcp_stream stream(ex);
  stream.expires_at(connect_deadline);
  auto connecting = stream.async_connect(*addresses, kTuple);
  auto [cec, ep] = co_await std::move(connecting);
  if (cec) co_return Error(TransportError(cec, s, true), ErrorCode::kUnavailable);
  auto talking = Talk(&stream, &stream, x, s, deadline);
  auto talked = co_await std::move(talking);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return talked;
}

}  // namespace

asio::awaitable<Result<FetchReply>> Fetch(const FetchRequest* request,
                                          const ProxySettings* settings) {
  const Clock::time_point deadline = Clock::now() + settings->total_timeout;
  auto origin = OriginOf(request->base_url);
  if (!origin) co_return origin.error();
  const Origin home = *origin;

  std::string target = origin->path + request->path;
  std::string query = origin->query;
  if (!request->query.empty()) query += (query.empty() ? "" : "&") + request->query;
  if (!query.empty()) target += "?" + query;
  bool post = !request->form.empty();

  for (int hop = 0;; ++hop) {
    Exchange x;
    x.request.method(post ? bhttp::verb::post : bhttp::verb::get);
    x.request.target(target.empty() ? "/" : target);
    x.request.version(11);
    bool default_port = origin->port == (origin->scheme == "https" ? "443" : "80");
    std::string host_header =
        origin->host.find(':') != std::string::npos ? "[" + origin->host + "]" : origin->host;
    if (!default_port) host_header += ":" + origin->port;
    x.request.set(bhttp::field::host, host_header);
    x.request.set(bhttp::field::user_agent, "Plexora-Pro");
    x.request.set(bhttp::field::accept, "application/json, text/csv, */*");
    x.request.set(bhttp::field::connection, "close");
    if (!request->authorization.empty()) {
      x.request.set(bhttp::field::authorization, request->authorization);
    }
    if (post) {
      x.request.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
      x.request.body() = request->form;
    }
    x.request.prepare_payload();

    auto exchanging = ExchangeOnce(&*origin, &x, settings, deadline);
    auto done = co_await std::move(exchanging);
    if (!done) co_return done.error();

    auto& response = x.parser->get();
    unsigned status = response.result_int();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string location(response[bhttp::field::location]);
      if (location.empty()) {
        co_return Error("the data source answered a redirect without a Location",
                        ErrorCode::kUnavailable);
      }
      // (The views point into these texts.)
      const std::string current = home.scheme + "://" + host_header + target;
      auto base = boost::urls::parse_uri(current);
      auto ref = boost::urls::parse_uri_reference(location);
      if (!base || !ref) {
        co_return Error("the data source redirected to an unreadable address",
                        ErrorCode::kUnavailable);
      }
      boost::urls::url next;
      if (!boost::urls::resolve(*base, *ref, next)) {
        co_return Error("the data source redirected to an unreadable address",
                        ErrorCode::kUnavailable);
      }
      auto next_origin = OriginOf(next.buffer());
      if (!next_origin || !(*next_origin == home)) {
        co_return Error("the data source redirected to " +
                            (next_origin ? next_origin->Text() : std::string("elsewhere")) +
                            ", another origin; only " + home.Text() + " is called",
                        ErrorCode::kInvalid);
      }
      if (hop >= kMostRedirects) {
        co_return Error(
            "the data source redirected more than " + std::to_string(kMostRedirects) + " times",
            ErrorCode::kUnavailable);
      }
      target = std::string(next.encoded_target());
      if (status == 303) post = false;
      continue;
    }
    FetchReply reply;
    reply.status = status;
    reply.content_type = std::string(response[bhttp::field::content_type]);
    reply.body = std::move(response.body());
    co_return reply;
  }
}

}  // namespace plexora::datasources
