// The query string of a request URL, parsed into names and values.
//
// Pairs are separated by "&" or ";"; each pair splits at its first "=" (a
// pair without one has the empty value). Names and values are
// percent-decoded with "+" read as a blank. A pair that fails to decode is
// skipped, and the rest still count. Get() answers the first value of a
// name.
//
//   QueryValues q = ParseQuery(c.query());
//   std::string_view url = q.Get("url");
//
// Thread safety: pure; a QueryValues is a plain value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexora::http {

class QueryValues {
 public:
  // The first value of `name`; empty when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // Every value of `name`, in order; empty when absent.
  const std::vector<std::string>& All(std::string_view name) const;
  size_t size() const { return values_.size(); }

  void Add(std::string name, std::string value) {
    values_[std::move(name)].push_back(std::move(value));
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

QueryValues ParseQuery(std::string_view raw);

// `text` percent-decoded with "+" as a blank; nullopt when a "%" is not
// followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace plexora::http
