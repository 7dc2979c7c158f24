#pragma once
// The program's one JSON reader and one JSON writer.
//
// Records, stores and read models are boost::json values (`Json`). Nothing
// else in the program formats or parses JSON text: stores are written with
// `store_text`, canonical texts (digests, signatures) with `canonical_text`,
// answers with `answer_text`. Boost.JSON's own serializer is never used: it
// writes doubles as 1.5E0. Numbers are written thus: integers as integers, doubles in their shortest round-trip form
// keeping ".0" (1.0, 0.1, 1e+16, 1e-05), and the words NaN, Infinity and
// -Infinity for the non-finite doubles.
//
// Strings are written with only the escapes JSON requires (\" \\ \n \r \t
// \b \f, \u00XX for other control characters), keys sorted by code point
// where asked; ensure_ascii writes \uXXXX (surrogate pairs above the BMP).
//
// The reader is strict: the text must be valid UTF-8 without a byte-order
// mark, RFC 8259 JSON, except that the bare words NaN, Infinity and -Infinity
// are read as numbers; when a key repeats, the last value wins (in the place
// of its first appearance). Boost.JSON parses; only when it stops at one of
// those words does a small reader of our own take the text, building the same
// values. Integers become int64, else uint64, else double; doubles are
// correctly rounded (Boost.JSON 1.81's own conversion is not always).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace marrowkit::core {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;
using JsonString = boost::json::string;

struct JsonWriteOptions {
  bool sort_keys = true;        // by code point of the UTF-8 key
  int indent = -1;              // -1: one line; n ≥ 0: n blanks per level
  bool ensure_ascii = false;    // escape everything outside ASCII as \uXXXX
  std::string_view item_separator = ",";  // between members on one line
  std::string_view key_separator = ":";
  bool final_newline = false;
};

// Any JSON value in the given form. Throws InvalidValueError when a string
// (key or value) is not valid UTF-8, so that nothing unreadable is written.
std::string write_json(const Json& value, const JsonWriteOptions& options);
// As write_json, appending to `out`.
void write_json_into(std::string& out, const Json& value, const JsonWriteOptions& options);

// The store form: sorted keys, two-space indent, ": " after keys, non-ASCII
// as itself, `{}`/`[]` for empty containers, one final newline.
std::string store_text(const Json& value);
// As store_text, appending to `out` (a buffer the caller reuses).
void store_text_into(std::string& out, const Json& value);
// Takes each piece of a text written a piece at a time.
using TextSink = std::function<void(std::string_view)>;
// As store_text_into, but a text that would outgrow `out`'s capacity and
// `piece_bytes` is handed to `sink` a piece at a time from where `out`
// ended; the last piece is left in `out`. A text that fits is never handed
// over, so a caller may still write it in one go.
void store_text_into(std::string& out, const Json& value, const TextSink& sink, std::size_t piece_bytes);
// As write_json_into, handing a long text to `sink` a piece at a time in the
// same way.
void write_json_into(std::string& out, const Json& value, const JsonWriteOptions& options, const TextSink& sink,
                     std::size_t piece_bytes);
// The options of the store form.
const JsonWriteOptions& store_form_options();
// The options of the answer form: keys in their given order, one line (what
// the service answers).
const JsonWriteOptions& answer_form_options();
// As write_json_into, the value written where it stands `level` containers
// deep in a larger text of the same form (an indented form indents its
// inner lines for that depth); never a final newline. A caller that writes
// the outer containers itself writes the same bytes as the whole text.
void write_json_at(std::string& out, const Json& value, const JsonWriteOptions& options, int level);
// Sorted keys, "," and ":" separators, one line; non-ASCII kept or escaped.
std::string canonical_text(const Json& value, bool ensure_ascii = false);
// An answer printed for a person or a client: keys in their given order,
// two-space indent, no final newline.
std::string answer_text(const Json& value);

// Strict parse (nesting up to 512 levels; doubles correctly rounded).
// Returns nothing (and the reason in `error`, if given) when
// the bytes are not UTF-8, start with a byte-order mark or are not JSON.
std::optional<Json> parse_json(std::string_view bytes, std::string* error = nullptr);
// As parse_json, building the value in `storage` (an arena, say): a value
// later moved into a container of the same storage is moved, not copied.
std::optional<Json> parse_json(std::string_view bytes, std::string* error, boost::json::storage_ptr storage);
// As parse_json; throws InvalidValueError with the reason instead.
Json parse_json_or_throw(std::string_view bytes);

// Small look-ups that never throw: the member, or nullptr / nothing when it
// is missing or of another kind.
const Json* find_member(const JsonObject& object, std::string_view key);
std::optional<std::string_view> find_string(const JsonObject& object, std::string_view key);
// The member when it is a list, else an empty list.
const JsonArray& find_list_or_empty(const JsonObject& object, std::string_view key);

// The text form of a value, for rule
// engines and canonical texts that compare or join values as text: null
// "None", booleans "True"/"False", integers as digits, doubles in their
// shortest round-trip form keeping ".0" (1.0, 0.1, 1e+16, 1e-05; "nan",
// "inf", "-inf"), text as itself; lists in brackets and maps in braces,
// items joined by ", " ("[1, 'a']", "{'k': True}", text inside them quoted).
std::string value_text(const Json& value);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Length of the longest prefix of `text` that is valid UTF-8 (the same
// decoder as is_valid_utf8 and the reader).
std::size_t valid_utf8_prefix(std::string_view text);

}  // namespace marrowkit::core

// The JSON value types are the program's vocabulary: every folder names
// them unqualified.
namespace marrowkit {
using core::Json;
using core::JsonArray;
using core::JsonObject;
using core::JsonString;
}  // namespace marrowkit
