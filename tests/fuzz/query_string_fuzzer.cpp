// Fuzzes the query-string parser: any input parses, every value read back is
// what an escaped round trip gives, and the first value wins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/query_string.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  plexora::http::QueryValues q = plexora::http::ParseQuery(in);
  Check(q.size() <= size);

  // Split the input in two at its first byte's value and ask for both
  // halves as name and value, escaped: they come back whole.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string name(in.substr(0, cut)), value(in.substr(cut));
  std::string query =
      Escape(name) + "=" + Escape(value) + "&" + Escape(name) + "=second;" + std::string(in);
  plexora::http::QueryValues r = plexora::http::ParseQuery(query);
  Check(r.Get(name) == value);
  Check(r.All(name).size() >= 2);

  auto round = plexora::http::QueryUnescape(Escape(in));
  Check(round && *round == in);
  return 0;
}
