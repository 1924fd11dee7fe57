#include "datasources/deny_list.h"

#include <boost/system/error_code.hpp>
#include <charconv>

namespace plexora::datasources {

namespace ip = boost::asio::ip;

namespace {

bool IsBlank(char ch) { return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()) && s.front() != ',') s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()) && s.back() != ',') s.remove_suffix(1);
  return s;
}

bool EqualsNone(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if ((s[i] | 0x20) != "none"[i]) return false;
  }
  return true;
}

// The address as an IPv4 one when it is one, or stands for one.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool PrefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits) {
  unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<DenyList> DenyList::Parse(std::string_view text, std::string_view setting) {
  std::string_view source = Trim(text);
  if (source.empty()) source = kDefaultDeny;
  DenyList list;
  if (EqualsNone(source)) return list;
  size_t i = 0;
  while (i < source.size()) {
    while (i < source.size() && IsBlank(source[i])) ++i;
    size_t start = i;
    while (i < source.size() && !IsBlank(source[i])) ++i;
    std::string_view entry = source.substr(start, i - start);
    if (entry.empty()) continue;
    auto bad = [&] {
      return Error(std::string(setting) + ": \"" + std::string(entry) +
                       "\" is not an address or a CIDR range",
                   ErrorCode::kInvalid);
    };
    std::string_view addr = entry;
    int bits = -1;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return bad();
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
    }
    boost::system::error_code ec;
    ip::address parsed = ip::make_address(std::string(addr), ec);
    if (ec || (parsed.is_v6() && parsed.to_v6().scope_id() != 0)) return bad();
    Range r;
    r.v4 = parsed.is_v4();
    if (bits > (r.v4 ? 32 : 128)) return bad();
    r.bits = bits < 0 ? (r.v4 ? 32 : 128) : static_cast<unsigned>(bits);
    if (r.v4) {
      auto b = parsed.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), r.bytes.begin());
    } else {
      r.bytes = parsed.to_v6().to_bytes();
    }
    list.ranges_.push_back(r);
  }
  return list;
}

bool DenyList::Denied(const ip::address& address) const {
  ip::address a = Unmapped(address);
  std::array<unsigned char, 16> bytes{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = a.to_v6().to_bytes();
  }
  for (const Range& r : ranges_) {
    if (r.v4 == a.is_v4() && PrefixMatches(bytes.data(), r.bytes.data(), r.bits)) return true;
  }
  return false;
}

bool DenyList::Denied(std::string_view address) const {
  std::string text(address);
  if (size_t pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  boost::system::error_code ec;
  ip::address a = ip::make_address(text, ec);
  return ec ? true : Denied(a);
}

}  // namespace plexora::datasources
