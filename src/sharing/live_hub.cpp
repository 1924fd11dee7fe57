#include "sharing/live_hub.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "base/log.h"
#include "sharing/fields.h"
#include "stores/queries.h"

namespace plexora::sharing {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::object Summary(const json::value& doc) {
  json::object out;
  const json::object& o = doc.get_object();
  for (auto [from, to] : {std::pair{"id", "id"}, {"Slug", "slug"}, {"Title", "title"}}) {
    if (const json::value* v = o.if_contains(from); v != nullptr && v->is_string()) out[to] = *v;
  }
  return out;
}

}  // namespace

std::string SavedEvent(std::string_view kind, const json::object& data) {
  std::string out = "event: ";
  out += kind;
  out += "\ndata: ";
  out += json::serialize(data);
  out += "\n\n";
  return out;
}

Listener::Listener(asio::any_io_executor executor, int64_t account, std::string only)
    : executor_(executor), account_(account), only_(std::move(only)), wake_(executor) {}

Listener::~Listener() {
  if (hub_ != nullptr) hub_->Leave(this);
}

void Listener::Deliver(std::string text) {
  pending_.push_back(std::move(text));
  wake_.cancel();
}

asio::awaitable<std::string> Listener::Next(std::chrono::milliseconds wait) {
  if (pending_.empty()) {
    wake_.expires_after(wait);
    boost::system::error_code ec;
    auto waiting = wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
  }
  if (pending_.empty()) co_return std::string();
  std::string text = std::move(pending_.front());
  pending_.pop_front();
  co_return text;
}

LiveHub::LiveHub(size_t max_listeners) : max_listeners_(max_listeners) {}

LiveHub::~LiveHub() { Stop(); }

void LiveHub::StartFeed(const reql::PoolOptions& options) {
  FeedCallbacks callbacks;
  callbacks.on_open = [this] {
    // Only a reopening can have missed saves; the first opening comes
    // before any page could listen.
    if (feed_ && feed_->openings() > 1) ReloadAll();
  };
  callbacks.on_change = [this](const json::value& change) { Publish(change); };
  feed_ = std::make_unique<TableFeed>(options, std::string(stores::kDashboardsTable),
                                      std::move(callbacks));
}

void LiveHub::Stop() {
  if (feed_) feed_->Stop();
}

std::shared_ptr<Listener> LiveHub::Subscribe(asio::any_io_executor executor, int64_t account,
                                             std::string only) {
  std::lock_guard lock(mu_);
  if (all_.size() >= max_listeners_) return nullptr;
  auto listener = std::make_shared<Listener>(executor, account, std::move(only));
  listener->hub_ = this;
  by_account_.emplace(account, listener);
  all_.emplace(listener.get(), account);
  return listener;
}

void LiveHub::Leave(Listener* listener) {
  std::lock_guard lock(mu_);
  auto it = all_.find(listener);
  if (it == all_.end()) return;
  auto [first, last] = by_account_.equal_range(it->second);
  for (auto i = first; i != last; ++i) {
    // The one leaving has no strong reference left, so its weak one is
    // expired; drop every expired entry of the account on the way.
    if (i->second.expired()) {
      by_account_.erase(i);
      break;
    }
  }
  all_.erase(it);
}

size_t LiveHub::listeners() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

void LiveHub::DeliverTo(int64_t account, std::string_view dashboard, const std::string& text) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = by_account_.equal_range(account);
    for (auto i = first; i != last; ++i) {
      auto l = i->second.lock();
      if (l && (l->only_.empty() || l->only_ == dashboard)) targets.push_back(std::move(l));
    }
  }
  for (auto& l : targets) {
    asio::post(l->executor_, [l, text] { l->Deliver(text); });
  }
}

void LiveHub::Publish(const json::value& change) {
  if (!change.is_object()) return;
  const json::object& o = change.get_object();
  const json::value* now = o.if_contains("new_val");
  const json::value* before = o.if_contains("old_val");
  const bool gone = now == nullptr || now->is_null();
  const json::value& doc = gone ? (before ? *before : *now) : *now;
  if (!doc.is_object()) return;
  auto account = IntField(doc, "AccountId");
  if (!account) return;
  const json::value* key = doc.get_object().if_contains("id");
  std::string_view dashboard;
  if (key != nullptr && key->is_string()) dashboard = key->get_string();
  DeliverTo(*account, dashboard, SavedEvent(gone ? "deleted" : "saved", Summary(doc)));
  // A dashboard that moved to another account (never done by a save, but
  // the table is the truth) is gone for the old one.
  if (!gone && before != nullptr && before->is_object()) {
    auto was = IntField(*before, "AccountId");
    if (was && *was != *account) {
      DeliverTo(*was, dashboard, SavedEvent("deleted", Summary(*before)));
    }
  }
}

void LiveHub::ReloadAll() {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [account, weak] : by_account_) {
      if (auto l = weak.lock()) targets.push_back(std::move(l));
    }
  }
  for (auto& l : targets) {
    asio::post(l->executor_, [l] { l->Deliver(std::string(kReloadEvent)); });
  }
}

}  // namespace plexora::sharing
