// The release this build is, for --version and the build-info metric.
#pragma once

#include <string_view>

namespace plexora {

inline constexpr std::string_view kVersion = "v.1-alpha";

}  // namespace plexora
