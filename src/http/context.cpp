#include "http/context.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "http/compression.h"
#include "http/static_files.h"

namespace plexora::http {

namespace {

// The path of a request target: origin form ("/a?b") or absolute form
// ("http://host/a?b"); "*" stays as it is.
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (!target.empty() && target.front() != '/' && target != "*") {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target.front() == '?') {
        path = "/";
        query = std::string(target.substr(1));
        return;
      }
    }
  }
  // The fragment goes before '?' is looked for, so "/a#b?c" gives path "/a" and an empty query.
  size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path = std::string(target);
    query.clear();
  } else {
    path = std::string(target.substr(0, q));
    query = std::string(target.substr(q + 1));
  }
}

}  // namespace

// request_ points into this same object, so a member-wise copy would point at the other context's
// message. With no body source, ReadBody() returns at once.
Context::Context(Request request, std::string peer_address)
    : owned_(std::move(request)), request_(&owned_), peer_(std::move(peer_address)) {
  SplitTarget(request_->target(), path_, query_);
  response_.version(request_->version());
}

Context::Context(Request& request, std::string peer_address, BodySource* body)
    : request_(&request),
      body_source_(body),
      peer_socket_(body != nullptr ? body->PeerSocket() : -1),
      peer_(std::move(peer_address)) {
  SplitTarget(request_->target(), path_, query_);
  response_.version(request_->version());
}

bool PeerLeft(int socket) {
  if (socket < 0) return false;
  pollfd p{socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  // The peer's side is shut: gone unless bytes it sent first are still
  // waiting to be read.
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Context::~Context() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::string_view Context::header(std::string_view name) const {
  auto it = request_->find(name);
  if (it == request_->end()) return {};
  return it->value();
}

boost::asio::awaitable<void> Context::ReadBody() {
  BodySource* source = body_source_;
  // Cleared before the read is awaited, so the source is read at most once and a repeated call
  // returns without waiting.
  body_source_ = nullptr;
  if (source == nullptr) co_return;
  bool read = co_await source->Read();
  if (!read) throw BodyRefused();
}

std::string_view Context::param(std::string_view name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return {};
  return it->second;
}

const boost::json::value* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return nullptr;
  return &it->second;
}

boost::asio::awaitable<void> Context::Next() {
  // Each step may itself call Next(); the shared index makes every step run
  // exactly once, in order, whichever way the chain is walked.
  while (chain_ != nullptr && index_ < chain_->size() && !aborted_) {
    // The index moves on before the step runs. With three steps, if step 0 calls Next(), that
    // inner call runs 1 and 2 and leaves the index at 3, so the outer loop ends. A step that
    // merely returns does not stop the chain; only Abort() or an exception does.
    const Handler* step = (*chain_)[index_++];
    co_await (*step)(*this);
  }
}

namespace {

// A second reply on one request is a fault of the handler: the first one
// stands, as it may already be on its way.
bool RefuseSecondReply(bool written, unsigned current, unsigned wanted) {
  // AbortWithStatus() sets the flag too, so a reply attempted after it is also refused.
  if (!written) return false;
  log::Warn("Headers were already written. Wanted to override status code %v with %v", current,
            wanted);
  return true;
}

}  // namespace

void Context::JSON(unsigned status, const boost::json::value& value) {
  if (RefuseSecondReply(written_, this->status(), status)) return;
  SetStatus(status);
  response_.set(http::field::content_type, "application/json; charset=utf-8");
  std::string body = json::Serialize(value);
  body += '\n';
  // Lists and dashboards travel compressed; small replies are not worth it.
  if (body.size() >= kJsonCompressAt) {
    response_.set(http::field::vary, "Accept-Encoding");
    if (AcceptsCoding(header("Accept-Encoding"), "gzip")) {
      if (auto packed = Gzip(body, 6)) {
        response_.set(http::field::content_encoding, "gzip");
        body = std::move(*packed);
      }
    }
  }
  response_.body() = std::move(body);
  written_ = true;
}

void Context::Data(unsigned status, std::string_view content_type, std::string body) {
  if (RefuseSecondReply(written_, this->status(), status)) return;
  SetStatus(status);
  if (!content_type.empty()) response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
  written_ = true;
}

void Context::Empty(unsigned status) {
  if (RefuseSecondReply(written_, this->status(), status)) return;
  SetStatus(status);
  response_.body().clear();
  written_ = true;
}

void Context::Stream(unsigned status, std::string_view content_type, StreamFn fn) {
  if (RefuseSecondReply(written_, this->status(), status)) return;
  SetStatus(status);
  response_.set(field::content_type, content_type);
  response_.body().clear();
  stream_ = std::move(fn);
  written_ = true;
}

void Context::Redirect(unsigned status, std::string_view location) {
  if (RefuseSecondReply(written_, this->status(), status)) return;
  response_.set(http::field::location, location);
  SetStatus(status);
  response_.body().clear();
  written_ = true;
}

void Context::File(std::filesystem::path path) {
  // The real status is not known until the plan is made; 200 serves only the log message.
  if (RefuseSecondReply(written_, this->status(), 200)) return;
  FileReplyPlan plan = PrepareFileReply(*request_, path, response_);
  SetStatus(plan.status);
  written_ = true;
  if (plan.stream) {
    StreamFile(plan.fd, plan.slice, std::move(path));
  } else {
    response_.body() = std::move(plan.body);
  }
}

void Context::StreamFile(int fd, FileSlice slice, std::filesystem::path path) {
  // Any descriptor held from before is closed first, as the destructor closes only the last one.
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  file_slice_ = slice;
  file_ = std::move(path);
}

}  // namespace plexora::http
