// An "on"/"off" setting from the environment.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora {

// `variable` as a switch: "on" or "off"; unset or empty gives `fallback`;
// anything else is an error naming the variable and the value.
inline Result<bool> OnOffSetting(const std::string& variable, bool fallback) {
  const char* v = std::getenv(variable.c_str());
  if (v == nullptr || *v == '\0') return fallback;
  const std::string_view text = v;
  if (text == "on") return true;
  if (text == "off") return false;
  return Error(variable + ": neither on nor off: " + std::string(text), ErrorCode::kInvalid);
}

}  // namespace plexora
