// Addresses that the server's own outgoing requests may not reach, judged
// after name resolution. The text has the renderer's syntax and meaning
// (_vendor/phantomjs/lib.js, PLEXORA_RENDER_DENY): addresses and CIDR
// ranges separated by commas or blanks; unset or empty means the default
// (link-local in both families, where clouds serve instance credentials,
// and EC2's IPv6 metadata address); "none" denies nothing. An IPv4 address
// written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 address.
// tests/fixtures/deny_cases.json holds the cases both implementations pass.
//
// Thread safety: immutable once parsed.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plexora::datasources {

inline constexpr std::string_view kDefaultDeny = "169.254.0.0/16,fe80::/10,fd00:ec2::254";

class DenyList {
 public:
  // `setting` names the variable in the error for a bad entry.
  static Result<DenyList> Parse(std::string_view text, std::string_view setting);

  bool Denied(const boost::asio::ip::address& address) const;
  // An address in text; anything that is not an address is denied.
  bool Denied(std::string_view address) const;

 private:
  struct Range {
    bool v4 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned bits = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace plexora::datasources
