// The page engine behind the index page: a small HTML template language with
// configurable delimiters ("[[" and "]]" here) and context-aware escaping.
//
// A page is text with actions between the delimiters:
//   [[.field]] [[.a.b]]   a field of the data (or of a nested object)
//   [[.]]                 the data itself
//   [["text"]] [[`raw`]] [[42]] [[true]]   literals
//   [[/* comment */]]     nothing
//   [[- x]] / [[x -]]     also trim the white space before / after
// Every value is escaped for the HTML context it stands in, worked out from
// the markup around it: element text, attribute values (quoted or not), URL
// attributes (schemes other than http, https and mailto are replaced by
// "#ZgotmplZ"), JavaScript (code, strings, event attributes), CSS (style
// elements and attributes), RCDATA (title, textarea); inside HTML comments
// values are dropped. A value that would change the markup's structure in a
// tag name position is replaced by "ZgotmplZ".
//
// The data is a PageData: an object whose public fields the page may read, a
// type name for messages, and private fields that exist but cannot be read,
// so a page that refers to one fails at render time.
//
// Names: `indexViewModel`: they are fixed from outside (callers, stored fields,
// messages) and keep their spelling; everything else here follows Google style.
//
// Thread safety: a parsed PageSet is immutable; Render() may run on many
// tasks at once.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plexora::http::page {

struct PageData {
  std::string type_name;
  boost::json::object fields;          // readable as [[.name]]
  boost::json::object private_fields;  // known, but not readable
  // "indexViewModel{title:"Welcome"}": the data as an error's detail shows it.
  std::string Describe() const;
};

class Template;

// A named set of pages sharing one pair of delimiters.
class PageSet {
 public:
  PageSet(std::string name, std::string left_delim, std::string right_delim);
  ~PageSet();
  PageSet(PageSet&&) noexcept;
  PageSet& operator=(PageSet&&) noexcept;

  const std::string& name() const { return name_; }

  // Parses `text` as the page `page_name`, replacing any page of that name.
  Result<void> Parse(const std::string& page_name, std::string_view text);
  // Reads and parses a file; the page is named after the file's name.
  Result<void> ParseFile(const std::filesystem::path& path);

  // The page fully rendered with `data`, or the engine's message.
  Result<std::string> Render(std::string_view page_name, const PageData& data) const;

 private:
  std::string name_;
  std::string left_;
  std::string right_;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> pages_;
  std::map<std::string, std::string, std::less<>> failures_;  // page name -> why it is missing
};

}  // namespace plexora::http::page
