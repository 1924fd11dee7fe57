// The request context: one per request, handed to every step of the chain.
//
// A step reads the request and its route parameters, writes the reply, keeps
// per-request values (the guard puts "accountId" here), records errors for
// the access log, and either lets the chain go on (co_await c.Next()) or
// aborts it with a status. Steps and handlers are coroutines on the
// connection's executor; anything that blocks (store calls, password
// hashing) goes through RunBlocking() or a pool of its own so an I/O thread is
// never held.
//
// Thread safety: a Context belongs to one request task; it is never shared.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexora::http {

// The HTTP vocabulary of Beast that the engine speaks, so that code outside
// it writes http::verb, http::field and http::status.
using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::string_body;
using boost::beast::http::verb;

using Request = boost::beast::http::request<string_body>;
using Response = boost::beast::http::response<string_body>;

class Context;

// A step of the chain or a handler. Middleware calls co_await c.Next() to run
// the rest of the chain; a handler usually just writes the reply.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// A request body still on the wire: the connection reads it only when the
// route's chain reaches the point where its handler needs it (after the
// guard), so that nobody's bytes are held for a path that takes none.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into the request. False when it was refused or
  // the peer went away: the connection then answers (413, 400 or 503)
  // and closes.
  virtual boost::asio::awaitable<bool> Read() = 0;
  // The connection's socket, for PeerLeft(); -1 when there is none.
  virtual int PeerSocket() const { return -1; }
};

// True when the peer of `socket` has closed its side or the connection has
// failed: no reply sent on it can be read any more. Bytes the peer sent
// before closing (a pipelined request) count as still there. Safe from any
// thread while the socket stays open; -1 is never gone.
bool PeerLeft(int socket);

// Thrown by the body step when the body was refused: it ends the chain
// before the access log writes an entry, as a refusal of the request's
// framing always has, and the connection answers for itself.
struct BodyRefused : std::exception {
  const char* what() const noexcept override { return "request body refused"; }
};

// The part of a file a reply carries.
struct FileSlice {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The connection's side of a streamed reply (server-sent events): the
// handler's stream function writes through it for as long as it likes.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Writes `bytes` at once. False when the peer has gone or the write took
  // longer than the connection's write timeout (30 s), so a stream must
  // write at least that often to stay open.
  virtual boost::asio::awaitable<bool> Write(std::string_view bytes) = 0;
  // True once the server is stopping: the stream should end.
  virtual bool stopping() const = 0;
};

// Runs after the reply's head has gone out; the connection closes when it
// returns. Takes the stream as a pointer (see the GCC 12 note on coroutine
// parameters in http::RunBlocking).
using StreamFn = std::function<boost::asio::awaitable<void>(ReplyStream*)>;

struct RecordedError {
  std::string text;
  std::string meta;  // the error's extra detail, printed after "Meta: "
};

class Context {
 public:
  Context(Request request, std::string peer_address);
  // A request whose message lives with the connection (its parser), with
  // the body, if any, still to come from `body`.
  Context(Request& request, std::string peer_address, BodySource* body);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- The request.
  const Request& request() const { return *request_; }
  http::verb method() const { return request_->method(); }
  // The URL path without the query string, as sent (not decoded).
  std::string_view path() const { return path_; }
  // The raw query string without the '?'; empty when there is none.
  std::string_view query() const { return query_; }
  // A request header; empty when absent.
  std::string_view header(std::string_view name) const;
  // Empty until the body has been read (the route's body step does that).
  const std::string& body() const { return request_->body(); }
  // Frees the body once the handler has read what it needs from it.
  void ReleaseBody() { std::string().swap(request_->body()); }
  // Reads the body if it is still on the wire; throws BodyRefused when the
  // connection refused it.
  boost::asio::awaitable<void> ReadBody();
  // "host:port" of the peer.
  const std::string& peer_address() const { return peer_; }
  // The socket the request came on, for PeerLeft(); -1 for a request made
  // in-process.
  int peer_socket() const { return peer_socket_; }

  // ---- Route parameters (":id", "*filepath"); empty when absent.
  std::string_view param(std::string_view name) const;
  void SetParam(std::string name, std::string value) {
    params_[std::move(name)] = std::move(value);
  }

  // ---- Per-request values.
  void Set(std::string key, boost::json::value value) {
    values_[std::move(key)] = std::move(value);
  }
  // nullptr when the key was never set.
  const boost::json::value* Get(std::string_view key) const;

  // Framework-internal per-request objects (the session record, for one).
  std::any& Local(const std::string& key) { return locals_[key]; }

  // ---- What the access log prints as the path: the path unless a step
  // replaced it (a path that carries a credential, such as a share link's
  // token, is logged without it).
  void SetLoggedPath(std::string shown) { logged_path_ = std::move(shown); }
  std::string_view logged_path() const { return logged_path_ ? *logged_path_ : path_; }

  // ---- Errors recorded for the access log.
  void AddError(std::string text, std::string meta = {}) {
    errors_.push_back({std::move(text), std::move(meta)});
  }
  const std::vector<RecordedError>& errors() const { return errors_; }

  // ---- The chain.
  // Runs the remaining steps. Returns when they are done or one aborted.
  boost::asio::awaitable<void> Next();
  // Stops the chain: no later step runs. The status set so far is sent.
  void Abort() { aborted_ = true; }
  void AbortWithStatus(unsigned status) {
    SetStatus(status);
    aborted_ = true;
    written_ = true;
  }
  bool aborted() const { return aborted_; }
  // The pattern of the route that matched ("/api/dashboards/:id"); empty
  // for a repair or the not-found handling. Points into the engine.
  std::string_view route() const { return route_; }
  void SetRoute(std::string_view pattern) { route_ = pattern; }
  // Used by the router to install the steps of the matched route; the
  // route's chain outlives the request.
  void SetChain(const std::vector<const Handler*>& chain) {
    chain_ = &chain;
    index_ = 0;
  }
  void SetChain(std::vector<const Handler*>&& chain) {
    owned_chain_ = std::move(chain);
    SetChain(owned_chain_);
  }

  // ---- The reply. Headers may be added until a body is written.
  Response& response() { return response_; }
  void SetHeader(std::string_view name, std::string_view value) { response_.set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { response_.insert(name, value); }
  void SetStatus(unsigned status) {
    response_.result(status);
    status_set_ = true;
  }
  // The status the chain recorded; 0 when no step set one.
  unsigned status() const { return status_set_ ? response_.result_int() : 0; }
  // True once a reply (status and body) has been written.
  bool written() const { return written_; }

  // `value` serialised, followed by one "\n", as application/json; charset=utf-8.
  void JSON(unsigned status, const boost::json::value& value);
  // Any body with the given Content-Type.
  void Data(unsigned status, std::string_view content_type, std::string body);
  // Status and headers alone, no body.
  void Empty(unsigned status);
  // A reply of unknown length: the head (without Content-Length, with
  // "Connection: close"), then whatever `fn` writes until it returns.
  void Stream(unsigned status, std::string_view content_type, StreamFn fn);
  const StreamFn* stream() const { return stream_ ? &stream_ : nullptr; }
  void Redirect(unsigned status, std::string_view location);

  // A file reply: the connection streams `path` with its size, Last-Modified,
  // Accept-Ranges, and honours If-Modified-Since (304) and Range (206/416).
  // 404 "404 page not found" when no regular file stands there.
  void File(std::filesystem::path path);
  const std::optional<std::filesystem::path>& file() const { return file_; }
  // A file reply whose headers are already set (PrepareOpenFileReply): the
  // connection streams `slice` of the open `fd`, which the context now owns
  // and closes, so the file is never looked up a second time.
  void StreamFile(int fd, FileSlice slice, std::filesystem::path path);
  // The open file and slice of a streamed file reply; -1 and nullptr for
  // any other reply.
  int file_fd() const { return file_fd_; }
  const FileSlice* file_slice() const { return file_slice_ ? &*file_slice_ : nullptr; }

 private:
  Request owned_;
  Request* request_;
  BodySource* body_source_ = nullptr;
  int peer_socket_ = -1;
  std::string peer_;
  std::string path_;
  std::string query_;
  std::map<std::string, std::string, std::less<>> params_;
  std::map<std::string, boost::json::value, std::less<>> values_;
  std::map<std::string, std::any> locals_;
  std::vector<RecordedError> errors_;
  const std::vector<const Handler*>* chain_ = nullptr;
  std::vector<const Handler*> owned_chain_;
  size_t index_ = 0;
  std::string_view route_;
  bool aborted_ = false;
  bool written_ = false;
  bool status_set_ = false;
  Response response_;
  std::optional<std::filesystem::path> file_;
  std::optional<FileSlice> file_slice_;
  int file_fd_ = -1;
  StreamFn stream_;
  std::optional<std::string> logged_path_;
};

// Runs `fn` on the process's pool of blocking workers and resumes the caller
// on its own executor with the result. Exceptions from `fn` propagate to the
// caller (and so to the recovery step).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunBlocking(Fn&& fn);

}  // namespace plexora::http

#include "http/run_blocking.h"
