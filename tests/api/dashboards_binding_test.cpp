/*
 * Pins down how the body of a save request turns into a command with the optional fields Id, Title
 * and Dashboard. BindSaveDashboardCommand picks a JSON, XML or form reader from the content type,
 * and the other tests call those readers directly, so a refusal there comes from the body and not
 * from the media type. Of the three formats only JSON fills Dashboard here; forms and XML give Id
 * and Title. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "api/binding.h"
#include "base/json.h"

namespace plexora::api {
namespace {

namespace json = boost::json;

constexpr const char* kJson = "application/json";

// The media type ends at the first blank or semicolon and the rest is ignored, so
// "application/json charset" binds. With a leading blank the cut leaves an empty type, which is
// refused just as a missing one is.
TEST(BindSaveDashboard, PicksTheReaderByMediaTypeAlone) {
  struct Case {
    const char* content_type;
    bool bound;
  } const kCases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json charset", true},
      {"Application/JSON", false},   // compared exactly, letter case included
      {" application/json", false},  // the cut at the first blank leaves nothing
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {"multipart/form-data; boundary=x", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    // The body is the same valid JSON for every case, so only the content type can change the
    // outcome.
    auto r = BindSaveDashboardCommand(c.content_type, R"({"dashboard":{"title":"x"}})");
    EXPECT_EQ(r.ok(), c.bound) << c.content_type;
    if (r.ok()) {
      ASSERT_TRUE(r->Dashboard.has_value()) << c.content_type;
    } else {
      EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid));
      // Malformed bodies are kInvalid too; the mention of content-type in the message is what
      // tells this refusal apart from theirs.
      EXPECT_NE(r.error().message().find("content-type"), std::string::npos);
    }
  }
  // The body is XML and not JSON, so success shows that the XML reader was chosen, with or without
  // a charset parameter.
  for (const char* type : {"application/xml", "text/xml; charset=utf-8"}) {
    EXPECT_TRUE(BindSaveDashboardCommand(type, "<a/>").ok()) << type;
  }
  // "id=1" is neither JSON nor XML, so it can only bind through the form reader.
  EXPECT_TRUE(BindSaveDashboardCommand("application/x-www-form-urlencoded", "id=1").ok());
}

// Covers broken JSON and well-formed JSON of the wrong shape. Every key that matches a field in
// any letter case is type-checked, even one that would lose: "dashBoard": 1 is refused although
// the exact "Dashboard" beside it is a valid object. The nesting case is 71 levels deep, one
// object around 70 arrays, and must exceed the reader's limit.
TEST(BindSaveDashboard, RefusesJsonThatDoesNotFitTheCommand) {
  struct Case {
    const char* name;
    std::string body;
  } const kCases[] = {
      {"empty body", ""},
      {"blank body", "  \n"},
      {"malformed", R"({"dashboard": {"title": "x"})"},
      {"trailing garbage", R"({"dashboard": {"title": "x"}} x)"},
      {"two values", "{} {}"},
      {"array top", R"([{"dashboard": {"title": "x"}}])"},
      {"text top", R"("dashboard")"},
      {"number top", "42"},
      {"top-level id a number", R"({"id": 5, "dashboard": {"title": "x"}})"},
      {"top-level id in other case a number", R"({"ID": 5, "dashboard": {"title": "x"}})"},
      {"top-level title an object", R"({"title": {}, "dashboard": {"title": "x"}})"},
      {"top-level title a boolean", R"({"Title": true})"},
      {"dashboard a number", R"({"dashboard": 5})"},
      {"dashboard an array", R"({"Dashboard": [{"title": "x"}]})"},
      {"dashboard a text", R"({"DASHBOARD": "{}"})"},
      {"a second spelling ill-typed", R"({"Dashboard": {"title": "x"}, "dashBoard": 1})"},
      {"number beyond a double", R"({"dashboard": {"title": "x", "n": 1e400}})"},
      {"negative number beyond a double", R"({"dashboard": {"title": "x", "n": [-1e999]}})"},
      {"invalid UTF-8 in a text", "{\"dashboard\": {\"title\": \"\xff\"}}"},
      {"comment", R"({"dashboard": {"title": "x"} /* c */})"},
      {"nested too deep", R"({"dashboard": )" + std::string(70, '[') + std::string(70, ']') + "}"},
  };
  for (const auto& c : kCases) {
    auto r = ReadJsonCommand(c.body);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid)) << c.name;
    }
  }
}

// An exact key beats other spellings wherever it stands: "Dashboard" comes first in its case and
// still wins over the later "dashboard". Without an exact key the last spelling wins, so {"b":2}
// is bound from "DASHBOARD". A null, whether a field or the whole body, leaves fields unset and is
// no error.
TEST(BindSaveDashboard, BindsTheFieldsOfJsonBodies) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> id;
    std::optional<std::string> title;
    // Unset means the field must not be bound. The text also fixes key order and number format:
    // 12345678901234567890 is rounded to a double and prints its shortest digits, padded with
    // zeros.
    std::optional<std::string> dashboard;  // serialised
  } const kCases[] = {
      {"lower-case key binds", R"({"dashboard": {"title": "x"}})", {}, {}, R"({"title":"x"})"},
      {"exact key", R"({"Dashboard": {"title": "x"}})", {}, {}, R"({"title":"x"})"},
      {"any case", R"({"dAsHbOaRd": {"title": "x"}})", {}, {}, R"({"title":"x"})"},
      {"exact spelling preferred",
       R"({"Dashboard": {"a": 1}, "dashboard": {"b": 2}})",
       {},
       {},
       R"({"a":1})"},
      {"else the last folded spelling",
       R"({"dashboard": {"a": 1}, "DASHBOARD": {"b": 2}})",
       {},
       {},
       R"({"b":2})"},
      {"top-level id and title", R"({"id": "k", "title": "t", "dashboard": {"title": "x"}})", "k",
       "t", R"({"title":"x"})"},
      {"nulls bind nothing", R"({"id": null, "title": null, "dashboard": null})", {}, {}, {}},
      {"null top binds nothing", "null", {}, {}, {}},
      {"empty object", "{}", {}, {}, {}},
      {"unknown keys of any type are ignored",
       R"({"extra": [1, {"y": 2}], "Dashboards": 5})",
       {},
       {},
       {}},
      {"numbers become doubles and print shortest",
       R"({"dashboard": {"title": "n", "a": 42, "b": 1.5, "c": 1e21, "d": -0.001, "e": 12345678901234567890}})",
       {},
       {},
       R"({"title":"n","a":42,"b":1.5,"c":1e+21,"d":-0.001,"e":12345678901234567000})"},
      {"nesting and unicode kept",
       R"({"dashboard": {"title": "\u00e9\ud83d\ude00", "rows": [[1, [2]], {"p": {"q": [true, false, null]}}]}})",
       {},
       {},
       "{\"title\":\"\u00e9\U0001F600\",\"rows\":[[1,[2]],{\"p\":{\"q\":[true,false,null]}}]}"},
  };
  for (const auto& c : kCases) {
    auto r = ReadJsonCommand(c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Id, c.id) << c.name;
    EXPECT_EQ(r->Title, c.title) << c.name;
    // Has to stop the test on a mismatch, because the comparison below dereferences the bound
    // value.
    ASSERT_EQ(r->Dashboard.has_value(), c.dashboard.has_value()) << c.name;
    if (c.dashboard) {
      EXPECT_EQ(plexora::json::Serialize(*r->Dashboard), *c.dashboard) << c.name;
    }
  }
}

// Serialised text can't show this, since 7 prints alike as an integer and as a double. The stored
// kind is therefore checked directly, inside an array and inside an object nested in it.
TEST(BindSaveDashboard, NumbersOfTheDashboardAreDoubles) {
  auto r = ReadJsonCommand(R"({"dashboard": {"title": "x", "n": [7, {"m": -3}]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Dashboard->at("n").as_array()[0].is_double());
  EXPECT_TRUE(r->Dashboard->at("n").as_array()[1].as_object().at("m").is_double());
}

// For a repeated form key the first value counts, so id stays "a b" and "second" is dropped, the
// reverse of the XML rule. The Dashboard value decodes to valid JSON but is still left unbound,
// without an error.
TEST(BindSaveDashboard, FormsBindNoDashboardObject) {
  auto r = ReadFormCommand("id=a%20b&title=T+1&Dashboard=%7B%22title%22%3A%22x%22%7D&id=second");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Id, "a b");
  EXPECT_EQ(r->Title, "T 1");
  EXPECT_FALSE(r->Dashboard.has_value());

  // An empty form is a valid command with nothing set, whereas the JSON and XML readers refuse an
  // empty body.
  auto empty = ReadFormCommand("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Id.has_value());

  // One bad escape, in a key or a value, refuses the whole form, and so does a semicolon used as a
  // separator.
  for (const char* bad : {"id=%zz", "title=%4", "a=1;b=2", "%=1"}) {
    auto refused = ReadFormCommand(bad);
    EXPECT_FALSE(refused.ok()) << bad;
  }
}

// A field's value is the text directly inside it, joined around skipped child elements:
// "a<b>skip</b>c" gives "ac". An empty element such as <Title/> binds an empty string, which
// differs from an absent one. Prefixes are ignored when names are matched, but letter case is not.
TEST(BindSaveDashboard, XmlWellFormedDocumentsBindIdAndTitle) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> id;
    std::optional<std::string> title;
  } const kCases[] = {
      {"plain", "<cmd><Id>k1</Id><Title>Hello</Title></cmd>", "k1", "Hello"},
      {"declaration, comments, processing instructions",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?>\n<!-- c -->"
       "<?app do this?><cmd a=\"1\" b='2'><!-- in --><Title>T</Title></cmd>\n<!-- after -->\n",
       {},
       "T"},
      {"references and CDATA",
       "<c><Title>a &amp; b &lt;&gt;&quot;&apos; &#65;&#x42; <![CDATA[<raw> & ]]></Title></c>",
       {},
       "a & b <>\"' AB <raw> & "},
      {"nested elements inside a field are skipped", "<c><Id>a<b>skip</b>c</Id></c>", "ac", {}},
      {"only direct children of the root are fields",
       "<c><x><Id>deep</Id></x><Title/></c>",
       {},
       ""},
      {"namespace prefix", "<p:c xmlns:p=\"urn:x\"><p:Id>n</p:Id></p:c>", "n", {}},
      {"element names are case-sensitive", "<c><id>lower</id><TITLE>up</TITLE></c>", {}, {}},
      {"the last occurrence counts", "<c><Id>1</Id><Id>2</Id></c>", "2", {}},
      {"empty root", "<root/>", {}, {}},
      {"line ends normalised", "<c><Title>a\r\nb\rc</Title></c>", {}, "a\nb\nc"},
      {"non-ASCII names and text",
       "<r\u00e9sum\u00e9><Title>\u65e5\u672c</Title></r\u00e9sum\u00e9>",
       {},
       "\u65e5\u672c"},
      {"blanks inside tags", "<c ><Id >x</Id ></c\n>", "x", {}},
  };
  for (const auto& c : kCases) {
    auto r = ReadXmlCommand(c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Id, c.id) << c.name;
    EXPECT_EQ(r->Title, c.title) << c.name;
    EXPECT_FALSE(r->Dashboard.has_value()) << c.name;
  }
}

// Two kinds of refusal go beyond plain syntax errors: a document type declaration, and a Dashboard
// element, which is rejected and not silently dropped as in a form.
TEST(BindSaveDashboard, XmlThatIsNotWellFormedIsRefused) {
  struct Case {
    const char* name;
    // A std::string with an explicit length is needed for the NUL case; built from a plain
    // literal, the body would end at the NUL and test an unclosed "<a>" instead.
    std::string body;
  } const kCases[] = {
      {"empty", ""},
      {"blank", " \n"},
      {"text only", "hello"},
      {"text before the root", "x<a/>"},
      {"JSON", R"({"dashboard": {"title": "x"}})"},
      {"unclosed root", "<a><b></b>"},
      {"crossed tags", "<a><b></a></b>"},
      {"wrong end tag", "<a></b>"},
      {"two roots", "<a/><b/>"},
      {"text after the root", "<a/>x"},
      {"unquoted attribute", "<a b=1/>"},
      {"attribute without value", "<a b/>"},
      {"attributes without a blank", "<a b='1'c='2'/>"},
      {"duplicate attribute", "<a b='1' b='2'/>"},
      {"'<' in an attribute", "<a b='<'/>"},
      {"unknown entity", "<a>&nbsp;</a>"},
      {"bare ampersand", "<a>fish & chips</a>"},
      {"unterminated reference", "<a>&amp</a>"},
      {"reference to NUL", "<a>&#0;</a>"},
      {"reference beyond Unicode", "<a>&#x110000;</a>"},
      {"reference without digits", "<a>&#x;</a>"},
      {"CDATA end in text", "<a>]]></a>"},
      {"unterminated CDATA", "<a><![CDATA[x</a>"},
      {"double hyphen in a comment", "<a><!-- a -- b --></a>"},
      {"unterminated comment", "<a/><!-- x"},
      {"document type declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
      {"declaration not at the start", " <?xml version=\"1.0\"?><a/>"},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><a/>"},
      {"unsupported version", "<?xml version=\"2.0\"?><a/>"},
      {"unsupported encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"},
      {"invalid UTF-8", "<a>\xff</a>"},
      {"control character", "<a>\x01</a>"},
      {"NUL byte", std::string("<a>\0</a>", 8)},
      {"name starting with a digit", "<1a/>"},
      {"declaration inside an element", "<a><!ELEMENT b ANY></a>"},
      {"dashboard element", "<c><Dashboard><title>x</title></Dashboard></c>"},
      {"deep and unclosed", std::string(10000, '<')},
  };
  for (const auto& c : kCases) {
    auto r = ReadXmlCommand(c.body);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid)) << c.name;
      // rfind with position 0 is a prefix test: the message must begin with the byte position of
      // the error.
      EXPECT_EQ(r.error().message().rfind("invalid XML at byte ", 0), 0u) << r.error().message();
    }
  }
}

// A reader that recursed once per element would need 200000 nested calls here and could exhaust
// the stack. Unlike the JSON reader, this one must accept such depth.
TEST(BindSaveDashboard, DeepXmlNestingNeedsNoNativeStack) {
  std::string doc;
  for (int i = 0; i < 200000; ++i) doc += "<a>";
  for (int i = 0; i < 200000; ++i) doc += "</a>";
  EXPECT_TRUE(ReadXmlCommand(doc).ok());
  // Dropping the final ">" leaves the root's end tag incomplete, so the refusal shows that the
  // reader really follows the nesting to the last byte.
  doc.pop_back();
  EXPECT_FALSE(ReadXmlCommand(doc).ok());
}

}  // namespace
}  // namespace plexora::api
