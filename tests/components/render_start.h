// Starting a render from a test: RenderToPng spawned on an io_context, its
// result delivered through a future, so a test can run the context and
// then look at what came back.
//
// Thread safety: the renderer must outlive the spawned call; the future may
// be read from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/result.h"
#include "components/phantom_renderer.h"

namespace plexora::testing {

// RenderToPng on `io`, its result in the future. `on_return` runs the moment
// the call returns, before the helper tasks it leaves behind have ended.
inline std::future<Result<std::string>> Start(boost::asio::io_context& io,
                                              const components::PhantomRenderer& r, std::string url,
                                              std::function<void()> on_return = nullptr) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto f = done->get_future();
  boost::asio::co_spawn(
      io,
      [&r, url = std::move(url), done, on_return]() -> boost::asio::awaitable<void> {
        auto got = co_await r.RenderToPng(url);
        if (on_return) on_return();
        done->set_value(std::move(got));
      },
      boost::asio::detached);
  return f;
}

}  // namespace plexora::testing
