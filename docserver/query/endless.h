// Endless streams: r.range() without an end, and the lazy terms over one.
// Its elements are made only when a term takes a prefix of it (LIMIT,
// SLICE, IS_EMPTY …); a term that needs its end refuses it.
//
// Thread safety: an Endless is immutable; each pull makes its own stages.
#pragma once

#include <functional>
#include <memory>

#include "docserver/query/eval.h"

namespace plexora::docserver {

struct Endless {
  using Emit = std::function<void(Datum)>;
  // Takes one element and hands on what it makes of it.
  using Stage = std::function<void(EvalContext&, Datum, const Emit&)>;

  int64_t start = 0;  // the first number
  // Made afresh for every pull, so that a stage that counts starts over.
  std::vector<std::function<Stage()>> stages;
};

// The endless stream of a value, or null for any other value.
const Endless* EndlessOf(const Val& v);
Val EndlessStream(std::shared_ptr<const Endless> e);
// `v`'s endless stream with one more stage after its others.
Val WithStage(const Val& v, std::function<Endless::Stage()> make);
// The first `n` elements.
Rows TakeEndless(EvalContext& ctx, const Endless& e, size_t n);
// The message for a term that needs a stream's end.
[[noreturn]] void FailEndless();

}  // namespace plexora::docserver
