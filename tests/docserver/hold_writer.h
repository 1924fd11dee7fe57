// Holds a Writer's thread inside a piece of work until the returned promise
// is set, so that work submitted meanwhile queues up for one batch (one
// commit). Returns once the writer is held.
#pragma once

#include <future>
#include <memory>

#include "docserver/storage/writer.h"

namespace plexora::docserver {

inline std::shared_ptr<std::promise<void>> HoldWriter(Writer& writer) {
  auto gate = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  writer.Submit(
      [gate, entered](WriteTxn&) -> Datum {
        entered->set_value();
        gate->get_future().wait();
        return nullptr;
      },
      [](WriteOutcome) {});
  entered->get_future().wait();
  return gate;
}

}  // namespace plexora::docserver
