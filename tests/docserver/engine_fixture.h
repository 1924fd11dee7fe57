// An Engine over a fresh temporary directory, with a helper that runs one
// query frame's JSON and waits for its response payload. Queries run on the
// calling thread; writes complete on the writer thread.
//
// Thread safety: used by the test's own thread only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "docserver/engine.h"
#include "fixtures/process.h"

namespace plexora::docserver {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("plexora-engine");
    Open();
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Open(const std::string& password = "") {
    auto e = Engine::Open(Engine::Options{dir_, password});
    ASSERT_TRUE(e.ok()) << e.error().message();
    engine_ = std::move(e.value());
  }
  void Reopen() {
    engine_.reset();
    Open();
  }

  // The whole reply to a START of `term_json` (with optional global optargs).
  Reply RunReply(const std::string& term_json, const std::string& optargs = "") {
    std::string frame = "[1," + term_json + (optargs.empty() ? "" : "," + optargs) + "]";
    Routed routed = RouteQuery(frame);
    if (!routed.error.empty()) return Reply{routed.error, nullptr, nullptr};
    std::promise<Reply> p;
    auto f = p.get_future();
    engine_->Run(*routed.query, [&p](Reply r) { p.set_value(std::move(r)); });
    return f.get();
  }
  std::string Run(const std::string& term_json, const std::string& optargs = "") {
    return RunReply(term_json, optargs).payload;
  }
  // The response as JSON, for field-wise checks.
  boost::json::value RunJson(const std::string& term_json, const std::string& optargs = "") {
    return boost::json::parse(Run(term_json, optargs));
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace plexora::docserver
