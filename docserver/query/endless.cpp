#include "docserver/query/endless.h"

namespace plexora::docserver {

namespace {

// However far a pull must go, it stops here: a filter that keeps nothing
// would otherwise hold the query's thread for ever.
constexpr int64_t kMaxPulled = 10'000'000;

}  // namespace

const Endless* EndlessOf(const Val& v) {
  return v.kind() == Val::Kind::kStream ? v.endless() : nullptr;
}

Val EndlessStream(std::shared_ptr<const Endless> e) { return Val::EndlessStream(std::move(e)); }

Val WithStage(const Val& v, std::function<Endless::Stage()> make) {
  auto e = std::make_shared<Endless>(*EndlessOf(v));
  e->stages.push_back(std::move(make));
  return Val::EndlessStream(std::move(e));
}

Rows TakeEndless(EvalContext& ctx, const Endless& e, size_t n) {
  Rows out;
  if (n == 0) return out;
  // The stages chained back to front: each emits into the next one.
  Endless::Emit emit = [&out](Datum d) { out.push_back(std::move(d)); };
  std::vector<Endless::Emit> chain;
  chain.reserve(e.stages.size());
  for (size_t i = e.stages.size(); i-- > 0;) {
    Endless::Stage stage = e.stages[i]();
    Endless::Emit next = chain.empty() ? emit : chain.back();
    chain.push_back(
        [&ctx, stage = std::move(stage), next](Datum d) { stage(ctx, std::move(d), next); });
  }
  const Endless::Emit& first = chain.empty() ? emit : chain.back();
  for (int64_t i = e.start; out.size() < n; ++i) {
    if (i - e.start >= kMaxPulled) {
      Fail(reql::ErrorType::kResourceLimit,
           "RANGE of more than " + std::to_string(kMaxPulled) + " numbers is not supported.");
    }
    first(Datum(static_cast<double>(i)));
  }
  out.resize(n);
  return out;
}

void FailEndless() {
  FailLogic(
      "Cannot use an infinite stream with an aggregation function (`reduce`, `count`, etc.) or "
      "coerce it to an array.");
}

}  // namespace plexora::docserver
