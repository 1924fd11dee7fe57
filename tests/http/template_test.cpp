/*
 * Feeds small pages and JSON values to the page engine and compares the exact text or error
 * message that comes back. A page has to be parsed into a PageSet under a name before it can be
 * rendered by that name, so a failure belongs to one of two stages. The table tests go through one
 * helper that turns either stage's failure into a prefixed string. The later tests drive a PageSet
 * themselves, because they need private fields, several pages in one set, or a page loaded from a
 * path.
 */
#include "http/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "fixtures/process.h"
#include "http/engine_test_support.h"

namespace plexora::http {

namespace {

namespace fs = std::filesystem;
using page::PageData;
using page::PageSet;

// The values go into the public fields, so a page can read them; private_fields stays empty here.
// The object is taken by value and moved, which leaves the caller's table untouched for the next
// case.
PageData Data(boost::json::object fields) {
  PageData d;
  d.type_name = "viewModel";
  d.fields = std::move(fields);
  return d;
}

// Failures come back as text marked with their stage, so one expected string covers success, a
// parse error and a render error, and a page that fails at the wrong stage cannot match. Each call
// builds its own set, so the fixed name t.html never meets a page from an earlier case.
std::string Render(std::string_view text, const boost::json::object& fields) {
  PageSet set("templates", "[[", "]]");
  auto parsed = set.Parse("t.html", text);
  if (!parsed) return "PARSE: " + parsed.error().message();
  auto out = set.Render("t.html", Data(fields));
  return out ? *out : "EXEC: " + out.error().message();
}

// The same action gives different text depending on the markup in front of it. After "?q=" the
// value "a&b c/d" becomes "a%26b%20c%2Fd", while in a path "x/y z" keeps its slash and becomes
// "x/y%20z". Contexts can also nest: inside onclick the value "x" with its quotes is first made a
// JavaScript string with backslashed quotes, and then each quote is written as &#34; for the
// attribute.
TEST(PageEngine, EscapesForTheContextOfEachValue) {
  struct {
    const char* page;
    // A JSON value rather than a string, because the type decides the script output: a string gets
    // quotes, an object becomes a literal, and 42 is written with a space on both sides, hence the
    // double space in "var n =  42 ;".
    boost::json::value v;
    // A value that a URL, style or attribute name filter refuses does not fail the render.
    // ZgotmplZ takes its place, with a leading # in URLs, so these cases expect an ordinary page
    // without the EXEC prefix.
    const char* want;
  } cases[] = {
      // Element text and RCDATA.
      {"<p>[[.v]]</p>", "<b>\"x\"&'y'</b>",
       "<p>&lt;b&gt;&#34;x&#34;&amp;&#39;y&#39;&lt;/b&gt;</p>"},
      {"<title>[[.v]]</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      // Attribute values, quoted and not.
      {"<a title=\"[[.v]]\">", "\" onmouseover=\"x", "<a title=\"&#34; onmouseover=&#34;x\">"},
      {"<a title='[[.v]]'>", "' x='", "<a title='&#39; x=&#39;'>"},
      {"<a title=[[.v]]>", "a b=c", "<a title=a&#32;b&#61;c>"},
      // URL attributes: the scheme is checked at the start, the rest escaped.
      {"<a href=\"[[.v]]\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"[[.v]]\">", " JavaScript:x", "<a href=\"#ZgotmplZ\">"},
      {"<img src=[[.v]]>", "data:text/html,x", "<img src=#ZgotmplZ>"},
      {"<a href=\"[[.v]]\">", "https://x.y/a b?c=\"d\"",
       "<a href=\"https://x.y/a%20b?c=%22d%22\">"},
      {"<a href=\"[[.v]]\">", "/relative/path", "<a href=\"/relative/path\">"},
      {"<a href=\"/search?q=[[.v]]\">", "a&b c/d", "<a href=\"/search?q=a%26b%20c%2Fd\">"},
      {"<a href=\"/d/[[.v]]\">", "x/y z", "<a href=\"/d/x/y%20z\">"},
      // Script: values become JavaScript values; inside strings, string escapes.
      {"<script>var x = [[.v]];</script>", "</script><b>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"<script>var n = [[.v]];</script>", 42, "<script>var n =  42 ;</script>"},
      {"<script>var o = [[.v]];</script>", boost::json::object{{"a", "<"}},
       "<script>var o = {\"a\":\"\\u003c\"};</script>"},
      {"<script>var s = '[[.v]]';</script>", "'; alert(1); //",
       "<script>var s = '\\u0027; alert(1); \\/\\/';</script>"},
      {"<script>var s = \"a\\\"[[.v]]\";</script>", "\"",
       "<script>var s = \"a\\\"\\u0022\";</script>"},
      {"<script>// [[.v]]\nvar a;</script>", "x\nalert(1)", "<script>// \nvar a;</script>"},
      {"<button onclick=\"go([[.v]])\">", "\"x\"",
       "<button onclick=\"go(&#34;\\&#34;x\\&#34;&#34;)\">"},
      {"<button onclick=\"go('[[.v]]')\">", "');evil('",
       "<button onclick=\"go('\\u0027);evil(\\u0027')\">"},
      // Style: values are filtered; inside strings, CSS escapes.
      {"<style>p { color: [[.v]]; }</style>", "red", "<style>p { color: red; }</style>"},
      {"<style>p { color: [[.v]]; }</style>", "red; background: url(x)",
       "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { font-family: \"[[.v]]\"; }</style>", "a\"b",
       "<style>p { font-family: \"a\\22 b\"; }</style>"},
      {"<p style=\"color: [[.v]]\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: [[.v]]\">", "10px", "<p style=\"width: 10px\">"},
      // Comments drop values; attribute names are filtered.
      {"<!-- [[.v]] -->", "--><script>", "<!--  -->"},
      {"<p [[.v]]=\"1\">", "onclick", "<p ZgotmplZ=\"1\">"},
      {"<p [[.v]]=\"1\">", "title", "<p title=\"1\">"},
      {"<p [[.v]]=\"1\">", "a=b", "<p ZgotmplZ=\"1\">"},
      // The HTML parser ends a script at its closing tag, even inside a string.
      {"<script>var s = \"</script><p>[[.v]]</p>", "<i>",
       "<script>var s = \"</script><p>&lt;i&gt;</p>"},
      {"<SCRIPT>1</SCRIPT >[[.v]]", "<", "<SCRIPT>1</SCRIPT >&lt;"},
      {"<textarea><p>[[.v]]</textarea>", "</textarea>",
       "<textarea><p>&lt;/textarea&gt;</textarea>"},
  };
  // Several cases share a page and differ just in the value, so the failure message prints both.
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.page, {{"v", c.v}}), c.want) << c.page << " with " << json::Serialize(c.v);
  }
}

TEST(PageEngine, LiteralsFieldsTrimMarkersAndComments) {
  struct {
    const char* page;
    const char* want;
  } cases[] = {
      {"[[\"<x>\"]] [[`raw \"q\"`]] [[42]] [[-1.5]] [[true]]",
       "&lt;x&gt; raw &#34;q&#34; 42 -1.5 true"},
      {"[[.a.b]]|[[.a.missing]]|[[ .n ]]", "&lt;||7"},
      {"a  \n [[- .n -]] \n b", "a7b"},
      {"x[[/* a ]] comment */]]y", "xy"},
      {"x [[- /* trims */ -]] y", "xy"},
      {"[[.]]", "{&#34;a&#34;:{&#34;b&#34;:&#34;&lt;&#34;},&#34;n&#34;:7}"},
      {"no actions at all", "no actions at all"},
      {"[[\"]]\"]]", "]]"},
  };
  // The [[.]] case prints this whole object as JSON and then escapes it for HTML, so a key added
  // here changes that expected text as well.
  boost::json::object fields{{"a", boost::json::object{{"b", "<"}}}, {"n", 7}};
  for (const auto& c : cases) EXPECT_EQ(Render(c.page, fields), c.want) << c.page;
}

TEST(PageEngine, ParseErrorsNameThePageAndLine) {
  struct {
    const char* page;
    const char* message;
  } cases[] = {
      {"a\n[[.v", "PARSE: template: t.html:2: unclosed action"},
      {"[[if .v]]x[[end]]",
       "PARSE: template: t.html:1: \"if\" is not supported by this page engine"},
      {"\n\n[[html .v]]", "PARSE: template: t.html:3: function \"html\" not defined"},
      {"[[.v | html]]",
       "PARSE: template: t.html:1: pipelines and arguments are not supported: \".v | html\""},
      {"[[]]", "PARSE: template: t.html:1: missing value for command"},
      {"[[\"open]]", "PARSE: template: t.html:1: unterminated quoted string"},
      {"[[/* open ]]", "PARSE: template: t.html:1: unclosed comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.page, {}), c.message) << c.page;
}

// Parsing succeeds for both pages because field names are checked against the data at render time.
// A private field and an unknown one give different messages, and both name the data's type.
TEST(PageEngine, PrivateAndUnknownFieldsFailAtRenderTime) {
  PageSet set("templates", "[[", "]]");
  ASSERT_TRUE(set.Parse("index.html", "<title>x</title>\n<h1>[[.title]]</h1>"));
  PageData data;
  data.type_name = "indexViewModel";
  data.private_fields["title"] = "Welcome";
  auto out = set.Render("index.html", data);
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().message(),
      "template: index.html:2:7: executing \"index.html\" at <.title>: title is an unexported "
      "field of struct type indexViewModel");
  // Describe does show private fields; they are closed to pages, not to this text.
  EXPECT_EQ(data.Describe(), "indexViewModel{title:\"Welcome\"}");

  ASSERT_TRUE(set.Parse("other.html", "[[.nope]]"));
  auto unknown = set.Render("other.html", data);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("can't evaluate field nope in type indexViewModel"),
            std::string::npos);

  auto missing = set.Render("missing.html", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "template: \"missing.html\" is undefined in \"templates\"");
}

TEST(PageEngine, AFileThatCannotBeReadLeavesThePageUndefined) {
  PageSet set("templates", "[[", "]]");
  // The page is known by the last part of the path, so it is asked for below as index.html. The
  // set keeps the reason for the failed read and repeats it in the render error, where a caller
  // who ignored this result still learns of it.
  EXPECT_FALSE(set.ParseFile("/nonexistent/dir/index.html"));
  auto out = set.Render("index.html", PageData{});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("\"index.html\" is undefined"), std::string::npos);
  EXPECT_NE(out.error().message().find("open /nonexistent/dir/index.html"), std::string::npos);
}

}  // namespace
}  // namespace plexora::http
