// The term table: for every term type the server knows, its name, how many
// arguments it takes, which optional arguments it accepts, its flags and the
// function that evaluates it. Compiling checks a term against its row;
// evaluating dispatches through it. Adding a term is adding a row here and
// its function in the t_*.cpp file of its family.
//
// Thread safety: a constant table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "reql/proto.h"

namespace plexora::docserver {

class Scope;
class Val;
using EvalFn = Val (*)(Scope&);

enum TermFlag : uint32_t {
  // Writes documents or changes the catalog.
  kWriteOp = 1u << 0,
  // Evaluates its later arguments once per element of a stream, so they may
  // not contain writes (FOR_EACH is the way to write per element).
  kStreamOp = 1u << 1,
  // Applied to grouped data, it runs once per group (COUNT, MAP …).
  kPerGroup = 1u << 2,
};

struct TermDef {
  reql::TermType type;
  std::string_view name;
  int min_args;
  int max_args;  // -1: no upper bound
  std::vector<std::string_view> optargs;
  uint32_t flags;
  EvalFn eval;

  bool Accepts(std::string_view optarg) const;
};

// The row of a term type, or nullptr for a type the server does not know.
const TermDef* FindTermDef(int type);

// Global optional arguments a START query may carry.
bool IsGlobalOptarg(std::string_view name);

}  // namespace plexora::docserver
