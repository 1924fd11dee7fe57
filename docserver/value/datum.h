// Datums: the JSON values the query language works on, with RethinkDB's
// rules layered over boost::json. Numbers may sit in any boost::json number
// kind (stored documents parse back as int64 where integral); every helper
// here reads them as doubles, so 1 and 1.0 are the same datum. Times and
// binaries are objects tagged "$reql_type$" and are checked where they are
// made (CheckPseudoType).
//
// Key encoding: EncodeKey turns a datum into bytes whose memcmp order is the
// query language's sort order. Primary keys and index values are stored that
// way, so SQLite's own B-tree order is the order of ORDER_BY with an index.
//
// A datum is as much the stored document and the wire's value as the
// query's, so datums sit below storage and every other part of the server.
//
// Thread safety: pure functions over values.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docserver/value/query_error.h"

namespace plexora::docserver {

using Datum = boost::json::value;

// The deepest nesting of arrays and objects the server reads in a query and
// stores in a document.
constexpr size_t kMaxNesting = 1024;
// The nesting depth of a value: 0 for a scalar, 1 for a flat array or object.
size_t NestingDepth(const Datum& d);

// In sort order: values of an earlier type sort before values of a later one.
// r.minval and r.maxval sort below and above all of them.
enum class DatumType {
  kArray,
  kBool,
  kNull,
  kNumber,
  kObject,
  kBinary,
  kTime,
  kString,
  kMinval,
  kMaxval
};

DatumType TypeOf(const Datum& d);
// "ARRAY", "BOOL", "NULL", "NUMBER", "OBJECT", "PTYPE<BINARY>", "PTYPE<TIME>", "STRING",
// "MINVAL", "MAXVAL".
std::string_view TypeName(DatumType t);
inline std::string_view TypeName(const Datum& d) { return TypeName(TypeOf(d)); }
// The bare JSON kind of a value, blind to pseudo-types (a TIME is "OBJECT"):
// what messages about raw, not yet evaluated, wire JSON name.
std::string JsonKindName(const Datum& d);

inline bool IsNumber(const Datum& d) { return d.is_number(); }
// REQUIRES: IsNumber(d).
double Num(const Datum& d);
// Only null and false are false.
inline bool Truthy(const Datum& d) { return !(d.is_null() || (d.is_bool() && !d.get_bool())); }

// Three-way comparison in the query language's order (-1, 0, 1).
int Compare(const Datum& a, const Datum& b);
inline bool Equal(const Datum& a, const Datum& b) { return Compare(a, b) == 0; }

// Object keys in byte order: comparisons, printing and key encoding all walk
// objects this way, so equal objects look the same whatever their key order.
std::vector<const boost::json::key_value_pair*> SortedFields(const boost::json::object& o);

// Compact JSON text (what goes on the wire and into storage), every object's
// keys in byte order as RethinkDB keeps them, whatever order they came in.
std::string ToJson(const Datum& d);
void AppendJson(std::string& out, const Datum& d);
// Parses received JSON text (a query frame, a stored function) up to
// kMaxNesting levels deep; nullopt when the text is not JSON or nests deeper.
std::optional<Datum> ParseJson(std::string_view text);
// The indented form used inside error messages: sorted keys, one TAB per
// level, "key":<TAB>value, every element on a line of its own, binaries
// compact.
std::string Pretty(const Datum& d);
// INFO's "value": the same form.
std::string PrettyLines(const Datum& d);

// Throws QueryLogic errors for a value of the wrong type.
const boost::json::string& AsString(const Datum& d);
double AsNumber(const Datum& d);
int64_t AsInteger(const Datum& d);  // must be a whole number that fits
const boost::json::object& AsObject(const Datum& d);
const boost::json::array& AsArray(const Datum& d);
bool AsBool(const Datum& d);
[[noreturn]] void FailType(std::string_view expected, const Datum& got);

// Checks an object that claims a pseudo-type and returns its canonical form
// (a TIME's epoch rounded to milliseconds, "Z" written "+00:00"). Objects
// without "$reql_type$" come back unchanged.
Datum CheckPseudoType(Datum obj);
// Applies CheckPseudoType to every object in the tree, innermost first.
Datum CheckPseudoTypesDeep(Datum d);

// Merges `patch` into `base` the way MERGE and UPDATE do: objects merge
// key by key, recursively; anything else replaces. LITERAL wrappers
// (r.literal) replace without merging, and an empty one removes its key.
Datum Merge(Datum base, const Datum& patch);
bool IsLiteral(const Datum& d);
bool ContainsLiteral(const Datum& d);

// Times.
Datum MakeTime(double epoch_seconds, std::string_view timezone = "+00:00");
double TimeEpoch(const Datum& time);  // REQUIRES: TypeOf(time) == kTime
std::string_view TimeZone(const Datum& time);
// "+HH:MM"/"-HH:MM" offset in seconds; nullopt for a malformed zone. "Z" is 0.
std::optional<int> ParseTimezone(std::string_view tz);

// Binaries: the bytes of a BINARY datum, and a BINARY datum from bytes.
std::string BinaryBytes(const Datum& bin);
Datum MakeBinary(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// nullopt for text that is not base64, with the reason in `error` if given.
std::optional<std::string> Base64Decode(std::string_view text, std::string* error = nullptr);

// Strings count and index by code points (of their UTF-8 bytes).
size_t CodePoints(std::string_view s);
// The byte offset of code point `n` (the size for n past the end).
size_t CodePointOffset(std::string_view s, size_t n);

// A random (version 4) UUID in its usual text form.
std::string NewUuid();

// The sortable byte form of a key (see above). Objects and nulls encode too,
// though they are never valid keys.
std::string EncodeKey(const Datum& d);
// The error text for a value that cannot be a primary key, or nullopt when
// it can.
std::optional<std::string> InvalidPrimaryKey(const Datum& key);

}  // namespace plexora::docserver
