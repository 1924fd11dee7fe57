#include "reql/client_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "reql/proto.h"
#include "reql/term.h"

namespace plexora::reql {

std::string TimeoutText(std::chrono::milliseconds d) {
  auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[16];  // ".%03d" of any int, though only 0 to 999 come
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " s";
}

std::string Deadline::Missed() const { return "no answer within " + TimeoutText(timeout); }

std::string HandshakeRequest(std::string_view auth_key) {
  std::string out;
  out.reserve(12 + auth_key.size());
  PutU32(out, static_cast<uint32_t>(Version::kV0_3));
  PutU32(out, static_cast<uint32_t>(auth_key.size()));
  out.append(auth_key);
  PutU32(out, static_cast<uint32_t>(Protocol::kJson));
  return out;
}

Result<void> CheckHandshakeReply(std::string_view reply) {
  if (reply == "SUCCESS") return Ok();
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  if (reply.empty())
    return Error("the database server closed the handshake", ErrorCode::kUnavailable);
  return Error("handshake refused: " + std::string(reply), ErrorCode::kUnavailable);
}

std::string FrameHeaderProblem(const FrameHeader& h, int64_t token) {
  if (h.token != token) {
    return "database server answered token " + std::to_string(h.token) + " to query " +
           std::to_string(token);
  }
  if (h.length > kMaxResponseBytes) {
    return "database server response of " + std::to_string(h.length) + " bytes is too large";
  }
  return {};
}

void ClientWire::Hello(std::string_view auth_key) {
  out_ = HandshakeRequest(auth_key);
  reply_.clear();
  state_ = State::kHandshake;
}

Result<void> ClientWire::TakeHandshake(std::string_view where) {
  const State was = state_;
  state_ = State::kIdle;
  if (was == State::kFailed) {
    return Error("handshake with " + std::string(where) + ": " + error_.message(),
                 ErrorCode::kUnavailable);
  }
  return CheckHandshakeReply(reply_);
}

Error ClientWire::HandshakeFailed(std::string_view where, const Error& error, bool in_time) const {
  // A cut-off "SUCCESS" is no success, and says nothing more than the cut.
  if (in_time && !reply_.empty()) {
    if (auto said = CheckHandshakeReply(reply_); !said) return said.error();
  }
  return Error("handshake with " + std::string(where) + ": " + error.message(),
               ErrorCode::kUnavailable);
}

Deadline ClientWire::Begin(int64_t token, std::string_view payload) {
  const Deadline deadline = Deadline::After(query_timeout_);
  out_ = EncodeFrame(token, payload);
  token_ = token;
  header_got_ = 0;
  state_ = State::kHeader;
  return deadline;
}

Deadline ClientWire::Start(std::string_view query, int64_t* token) {
  *token = next_token_++;
  return Begin(*token, query);
}

Deadline ClientWire::Continue(int64_t token) {
  static const std::string kContinue = ContinueQuery();
  return Begin(token, kContinue);
}

Deadline ClientWire::Stop(int64_t token) {
  static const std::string kStop = StopQuery();
  return Begin(token, kStop);
}

Result<Response> ClientWire::TakeResponse() {
  const State was = state_;
  state_ = State::kIdle;
  if (was == State::kFailed) return error_;
  std::string body = std::move(body_);
  body_.clear();
  auto response = ParseResponse(body);
  if (!response) return Fail(response.error().message());
  return response;
}

std::pair<char*, size_t> ClientWire::Space() {
  direct_ = state_ == State::kBody && buffered() == 0 && body_.size() - body_got_ >= kChunk;
  if (direct_) return {body_.data() + body_got_, body_.size() - body_got_};
  if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, kChunk - end_};
}

void ClientWire::Received(size_t got) {
  if (direct_) {
    body_got_ += got;
    direct_ = false;
  } else {
    end_ += got;
  }
  Advance();
}

void ClientWire::Advance() {
  for (;;) {
    switch (state_) {
      case State::kHandshake:
        while (buffered() > 0) {
          const char c = buf_[begin_++];
          if (c == '\0') {
            state_ = State::kDone;
            return;
          }
          if (reply_.size() >= kMaxHandshakeReply) return Failed("answer too long");
          reply_.push_back(c);
        }
        return;
      case State::kHeader: {
        const size_t n = std::min(kFrameHeaderBytes - header_got_, buffered());
        if (n > 0) std::memcpy(header_ + header_got_, buf_.get() + begin_, n);
        begin_ += n;
        header_got_ += n;
        if (header_got_ < kFrameHeaderBytes) return;
        const FrameHeader h = DecodeFrameHeader(header_);
        if (std::string problem = FrameHeaderProblem(h, token_); !problem.empty()) {
          return Failed(std::move(problem));
        }
        body_.assign(h.length, '\0');
        body_got_ = 0;
        state_ = State::kBody;
        continue;
      }
      case State::kBody: {
        const size_t n = std::min(body_.size() - body_got_, buffered());
        if (n > 0) std::memcpy(body_.data() + body_got_, buf_.get() + begin_, n);
        begin_ += n;
        body_got_ += n;
        if (body_got_ == body_.size()) state_ = State::kDone;
        return;
      }
      case State::kIdle:
      case State::kDone:
      case State::kFailed:
        return;  // what arrives now nobody asked for: it stays, and quiet() says so
    }
  }
}

void ClientWire::Failed(std::string message) {
  error_ = Fail(std::move(message));
  state_ = State::kFailed;
}

Error ClientWire::Fail(std::string message) {
  broken_ = true;
  return Error(std::move(message), ErrorCode::kUnavailable);
}

Result<void> ClientWire::Usable() const {
  if (broken_) return Error("connection to the database server is broken", ErrorCode::kUnavailable);
  return Ok();
}

}  // namespace plexora::reql
