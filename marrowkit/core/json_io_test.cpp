/*
 * Tests that hold the JSON writer to exact bytes and the reader to exact values and refusals. One
 * fixture value feeds the store, canonical, piecewise and read-back tests, each comparing against
 * an expected text or another writer's output. A NaN or Infinity in a text sends it to the second
 * reader, so many reader tests try a mistake, number or nesting depth twice, with and without such
 * a word, and expect the same result. Each test builds its own values, so they can run in any
 * order.
 */
#include "marrowkit/core/json_io.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

// What CPython's json module writes for the fixture below with indent=2,
// sort_keys=True, ensure_ascii=False (and the compact canonical forms);
// <DEL> stands for the byte 0x7F, which is not escaped unless ASCII is asked.
constexpr std::string_view EXPECTED_STORE = R"json({
  "": 6,
  "E": 2,
  "alpha": {},
  "b": {
    "w": false,
    "x": true,
    "y": [
      1,
      2.5,
      {
        "k": null
      }
    ]
  },
  "e": 3,
  "floats": [
    1.0,
    0.1,
    1e+16,
    1000000000000000.0,
    1e-05,
    0.0001,
    -0.0,
    123456789.123,
    1.5e+300,
    5e-324,
    2.5e-07,
    NaN,
    Infinity,
    -Infinity
  ],
  "ints": [
    0,
    -5,
    18446744073709551615,
    -9223372036854775808,
    42
  ],
  "nested": [
    [
      []
    ],
    [
      {}
    ],
    {
      "a": [
        {
          "b": {}
        }
      ]
    }
  ],
  "text": "quote\" back\\ nl\n cr\r tab\t bs\b ff\f ctl\u0001\u001f del<DEL> slash/ é € 😀",
  "zeta": [],
  "é": 1,
  "￿": 4,
  "😀": 5
}
)json";

constexpr std::string_view EXPECTED_CANONICAL_ASCII = R"json({"":6,"E":2,"alpha":{},"b":{"w":false,"x":true,"y":[1,2.5,{"k":null}]},"e":3,"floats":[1.0,0.1,1e+16,1000000000000000.0,1e-05,0.0001,-0.0,123456789.123,1.5e+300,5e-324,2.5e-07,NaN,Infinity,-Infinity],"ints":[0,-5,18446744073709551615,-9223372036854775808,42],"nested":[[[]],[{}],{"a":[{"b":{}}]}],"text":"quote\" back\\ nl\n cr\r tab\t bs\b ff\f ctl\u0001\u001f del\u007f slash/ \u00e9 \u20ac \ud83d\ude00","zeta":[],"\u00e9":1,"\uffff":4,"\ud83d\ude00":5})json";

// Still holds the marker, so it must go through with_del before it is compared.
constexpr std::string_view EXPECTED_CANONICAL = R"json({"":6,"E":2,"alpha":{},"b":{"w":false,"x":true,"y":[1,2.5,{"k":null}]},"e":3,"floats":[1.0,0.1,1e+16,1000000000000000.0,1e-05,0.0001,-0.0,123456789.123,1.5e+300,5e-324,2.5e-07,NaN,Infinity,-Infinity],"ints":[0,-5,18446744073709551615,-9223372036854775808,42],"nested":[[[]],[{}],{"a":[{"b":{}}]}],"text":"quote\" back\\ nl\n cr\r tab\t bs\b ff\f ctl\u0001\u001f del<DEL> slash/ é € 😀","zeta":[],"é":1,"￿":4,"😀":5})json";

std::string with_del(std::string_view text) {
  std::string out(text);
  // Each search starts again from the front; the loop ends because the one byte put in place of
  // the five-character marker cannot form a new marker.
  for (std::size_t at; (at = out.find("<DEL>")) != std::string::npos;) out.replace(at, 5, "\x7f");
  return out;
}

// Keys in no particular order, integers and doubles apart, empties, nesting,
// escapes and characters outside ASCII (including one above the BMP, which
// must sort after U+FFFF: code point order, not UTF-16 order).
Json fixture() {
  // Boost.JSON parses this text directly, so the writer tests do not rest on parse_json. The
  // escapes are decoded here: \/ becomes a plain slash, which the expected texts show unescaped.
  Json value = boost::json::parse(R"({"zeta": [], "alpha": {}, "b": {"y": [1, 2.5, {"k": null}], "x": true, "w": false},
    "ints": [0, -5, 18446744073709551615, -9223372036854775808, 42],
    "text": "quote\" back\\ nl\n cr\r tab\t bs\b ff\f ctl\u0001\u001f del\u007f slash\/ é € 😀",
    "é": 1, "E": 2, "e": 3, "\uffff": 4, "😀": 5, "": 6,
    "nested": [[[]], [{}], {"a": [{"b": {}}]}]})");
  // The doubles are added by hand because Boost.JSON's parser refuses NaN and Infinity by default.
  // The list straddles both switches of notation: 1e15 is written 1000000000000000.0 but 1e16 as
  // 1e+16, and 0.0001 stays as it is while 0.00001 becomes 1e-05.
  JsonArray floats;
  for (double d : {1.0, 0.1, 1e16, 1e15, 1e-05, 0.0001, -0.0, 123456789.123, 1.5e300, 5e-324, 2.5e-7}) {
    floats.push_back(d);
  }
  floats.push_back(std::nan(""));
  floats.push_back(HUGE_VAL);
  floats.push_back(-HUGE_VAL);
  value.get_object()["floats"] = std::move(floats);
  return value;
}

TEST(JsonWriter, StoreFormIsByteExact) {
  EXPECT_EQ(store_text(fixture()), with_del(EXPECTED_STORE));
}

// A text longer than its buffer and a piece is handed over a piece at a
// time from where the buffer's own content ended (cut anywhere: inside an
// escape's run, a letter of several bytes), the last piece left in the
// buffer; the pieces and that rest are the store form. A short text is
// never handed over.
TEST(JsonWriter, ALongStoreTextIsHandedOverAPieceAtATime) {
  JsonArray items;
  // 4000 fixtures make well over a megabyte of text against pieces of 65536 bytes, so the sink
  // must be called more than once.
  for (int i = 0; i < 4000; ++i) items.push_back(fixture());
  const Json value = JsonObject{{"items", items}};
  std::string buffer = "kept";
  std::string handed;
  int pieces = 0;
  const TextSink sink = [&](std::string_view piece) {
    handed += piece;
    ++pieces;
  };
  store_text_into(buffer, value, sink, 64 << 10);
  // Checked with ASSERT because substr(4) below would throw if the buffer had become shorter than
  // its first content.
  ASSERT_EQ(buffer.substr(0, 4), "kept");
  EXPECT_GT(pieces, 1);
  // The pieces start after "kept", so that word is not in `handed`; the tail in the buffer has to
  // be joined on to get the whole text.
  EXPECT_EQ(handed + buffer.substr(4), store_text(value));

  std::string small = "kept";
  pieces = 0;
  // The fixture's text is far below one piece, so it stays in the string whole, after what was
  // there.
  store_text_into(small, fixture(), sink, 64 << 10);
  EXPECT_EQ(pieces, 0);
  EXPECT_EQ(small, "kept" + store_text(fixture()));
}

TEST(JsonWriter, CanonicalFormsKeepOrEscapeNonAscii) {
  EXPECT_EQ(canonical_text(fixture()), with_del(EXPECTED_CANONICAL));
  EXPECT_EQ(canonical_text(fixture(), true), EXPECTED_CANONICAL_ASCII);
}

// The keys go in against alphabetical order (z before a, y before b), so a writer that sorted them
// would fail here.
TEST(JsonWriter, AnswerKeepsInsertionOrderWithoutFinalNewline) {
  JsonObject inner;
  inner["y"] = 2;
  inner["b"] = JsonArray{};
  JsonObject answer;
  answer["z"] = 1;
  answer["a"] = JsonArray{1, inner};
  answer["m"] = JsonObject{};
  EXPECT_EQ(answer_text(answer), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    {\n      \"y\": 2,\n      \"b\": []\n    }\n  ],\n  \"m\": {}\n}");
}

TEST(JsonWriter, ScalarsAtTopLevelAndEmptyContainers) {
  // An empty container stays on one line, and the final newline follows whatever kind of value
  // stands at the top.
  EXPECT_EQ(store_text(JsonObject{}), "{}\n");
  EXPECT_EQ(store_text(JsonArray{}), "[]\n");
  EXPECT_EQ(store_text(nullptr), "null\n");
  EXPECT_EQ(canonical_text("x"), "\"x\"");
  EXPECT_EQ(canonical_text(JsonArray{1, 2}), "[1,2]");
}

// The exponent form begins at 1e16 and below 0.0001: 9999999999999998.0, the last double before
// 1e16, is still written out. Exponents have a sign and at least two digits (1e-07). The digits
// are the fewest that read back to the same double: 1234567890123456.7 is stored as
// 1234567890123456.75, and ".8" is enough to find it again.
TEST(JsonWriter, DoublesAsAHighLevelLanguageWritesThem) {
  const std::pair<double, const char*> cases[] = {
      {1e22, "1e+22"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.001, "0.001"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.5e-5, "-2.5e-05"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123e-20, "1.23e-18"},
      {-1e-7, "-1e-07"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.00012345, "0.00012345"},
      {0.0, "0.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_text(value), text) << text;
}

// Both places a string can stand are tried: a value ending in a lead byte without its
// continuation, and a key. The key is written in the ASCII form, so the escaping path must refuse
// bad bytes as well.
TEST(JsonWriter, RefusesStringsThatAreNotUtf8) {
  Json bad_value = JsonArray{JsonString("a\xC3")};
  EXPECT_THROW(store_text(bad_value), InvalidValueError);
  JsonObject bad_key;
  bad_key["\xED\xA0\x80"] = 1;  // an encoded surrogate
  EXPECT_THROW(canonical_text(bad_key, true), InvalidValueError);
}

// Doubles are compared by their bits because == takes 0.0 and -0.0 as equal and NaN as different
// from itself.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Every finite double written comes back bit for bit, through the fast path
// and through the path for texts holding number words.
TEST(JsonRoundTrip, DoublesComeBackExactly) {
  // A fixed seed, so a failing value comes up again on the next run.
  std::mt19937_64 random(20261005);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random bits rather than random numbers, so that every exponent can occur, subnormals
    // included. Patterns with all exponent bits set are infinities or NaN and are skipped below.
    const std::uint64_t b = random();
    std::memcpy(&d, &b, sizeof d);
    if (!std::isfinite(d)) continue;
    // The NaN after `d` forces the path for number words; `d` stays at index 0 in both texts.
    const std::string text = canonical_text(JsonArray{d, std::nan("")});
    const std::string plain = canonical_text(JsonArray{d});
    for (const std::string& t : {text, plain}) {
      const auto parsed = parse_json(t);
      ASSERT_TRUE(parsed) << t;
      const Json& back = parsed->get_array()[0];
      // A whole double such as 4.0 must come back as a double, not an integer, which is why the
      // writer keeps its ".0".
      ASSERT_TRUE(back.is_double()) << t;
      ASSERT_EQ(bits(back.get_double()), bits(d)) << t;
    }
  }
}

TEST(JsonRoundTrip, StoreTextReadsBackToTheSameValue) {
  const Json value = fixture();
  const auto parsed = parse_json(store_text(value));
  ASSERT_TRUE(parsed);
  // The texts are compared, not the values: the fixture holds a NaN, which equals nothing, so
  // comparing the values would fail even after a perfect read.
  EXPECT_EQ(store_text(*parsed), store_text(value));
}

TEST(JsonReader, NumberWordsAreNumbers) {
  // The quoted "NaN" under "c" must stay a string although bare words around it become doubles.
  const auto parsed = parse_json(" {\"a\": NaN, \"b\": [Infinity, -Infinity, 1], \"c\": \"NaN\", \"d\": {\"e\": NaN}}\n");
  ASSERT_TRUE(parsed);
  const JsonObject& o = parsed->get_object();
  EXPECT_TRUE(std::isnan(o.at("a").get_double()));
  EXPECT_EQ(o.at("b").get_array()[0].get_double(), HUGE_VAL);
  EXPECT_EQ(o.at("b").get_array()[1].get_double(), -HUGE_VAL);
  EXPECT_EQ(o.at("b").get_array()[2].get_int64(), 1);
  EXPECT_EQ(o.at("c").get_string(), "NaN");
  EXPECT_TRUE(std::isnan(o.at("d").get_object().at("e").get_double()));
  // A word may also be the whole text, outside any container.
  EXPECT_TRUE(std::isnan(parse_json("NaN")->get_double()));
  EXPECT_EQ(parse_json("-Infinity")->get_double(), -HUGE_VAL);
}

// Each text is refused alone and inside a document that also holds a number
// word, so the second reader is exactly as strict as the first.
TEST(JsonReader, BothReadersRefuseTheSameMistakes) {
  const char* bad[] = {
      "nan", "-NaN", "+Infinity", "Infinit", "NaNx", "infinity", "[1,]", "{\"a\":1,}", "[01]", "[1.]", "[.5]",
      "[-]", "[1e]", "[+1]", "['a']", "{a:1}", "[1 2]", "{\"a\" 1}", "[\"a\\x\"]", "[\"tab\there\"]",
      "/* c */ 1", "[1] // c", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[true, nul]",
      "{\"a\":1", "[", "\"open", "", " ", "[1] [2]", "[1]x", "[\"\\u12G4\"]",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_json(text)) << text;
    // Wrapping keeps each text wrong: the empty text gives "[NaN, ]", a trailing comma, and "["
    // gives "[NaN, []", which is never closed.
    const std::string with_word = std::string("[NaN, ") + text + "]";
    EXPECT_FALSE(parse_json(with_word)) << with_word;
  }
}

TEST(JsonReader, EscapesAndSurrogatePairs) {
  const char* texts[] = {"[\"\\ud83d\\ude00 \\u00e9 \\/ \\b\\f\\n\\r\\t \\\" \\\\\"]",
                         "[NaN, \"\\ud83d\\ude00 \\u00e9 \\/ \\b\\f\\n\\r\\t \\\" \\\\\"]"};
  // The string is the last element of both arrays, so back() finds it with or without the leading
  // NaN. The pair d83d de00 joins to U+1F600, the four bytes F0 9F 98 80.
  for (const char* text : texts) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->get_array().back().get_string(), "\xF0\x9F\x98\x80 \xC3\xA9 / \b\f\n\r\t \" \\");
  }
}

// The damage that the store reader must catch: a byte-order mark, and every
// kind of malformed UTF-8 inside a string (outside strings the grammar
// refuses any non-ASCII byte anyway).
TEST(JsonReader, ByteOrderMarkAndMalformedUtf8AreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // `reason` is a part of the expected error text, so a refusal for the wrong cause fails too. In
  // the last case C3 A9 is well-formed UTF-8 (é) but stands outside a string, so the reason must
  // be the grammar.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"byte-order mark", bom + "{}", "byte-order mark"},
      {"byte-order mark with number word", bom + "[NaN]", "byte-order mark"},
      {"overlong two bytes", "[\"\xC0\xAF\"]", "UTF-8"},
      {"overlong three bytes", "[\"\xE0\x80\xAF\"]", "UTF-8"},
      {"overlong four bytes", "[\"\xF0\x80\x80\xAF\"]", "UTF-8"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", "UTF-8"},
      {"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", "UTF-8"},
      {"truncated sequence", "[\"\xE2\x82\"]", "UTF-8"},
      {"lone continuation byte", "[\"\x80\"]", "UTF-8"},
      {"byte FF", "[\"\xFF\"]", "UTF-8"},
      {"Latin-1 text", "{\"caf\xE9\": 1}", "UTF-8"},
      {"malformed with number word", "[NaN, \"\xC3\"]", "UTF-8"},
      {"outside a string", "[1, \xC3\xA9]", "JSON"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_json(c.text, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  // The accepted side of the same limits: F4 8F BF BF is U+10FFFF, the highest code point, while
  // F4 90 80 80 above would be U+110000.
  EXPECT_TRUE(parse_json("[\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF\"]"));
  EXPECT_THROW(parse_json_or_throw(bom + "{}"), InvalidValueError);
}

TEST(JsonReader, LastDuplicateKeyWinsInItsFirstPlace) {
  // The NaN in the second text takes the same rule through the other reader.
  for (const char* text : {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 1, "b": NaN, "a": 3})"}) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    const JsonObject& o = parsed->get_object();
    ASSERT_EQ(o.size(), 2u) << text;
    EXPECT_EQ(o.at("a").get_int64(), 3) << text;
    EXPECT_EQ(o.begin()->key(), "a") << text;
  }
  // Many members: the hashed table of larger objects keeps the rule too.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeated key changes kind as well, from the number 7 to a string, so the look-up shows
  // which of the two was kept.
  big += "\"k7\": \"last\"}";
  EXPECT_EQ(parse_json(big)->get_object().at("k7").get_string(), "last");
}

// Numbers are the same kind and value whichever reader reads them.
TEST(JsonReader, NumberKindsAgreeBetweenReaders) {
  // The integers sit on both sides of each change of kind: -9223372036854775808 is the last int64
  // and one less becomes a double; 9223372036854775808 needs uint64; 18446744073709551616 is a
  // double again. At the ends of the double range, 1.7976931348623159e308 rounds to infinity and
  // 2e-324 to zero.
  const char* numbers[] = {"0",     "-0",    "42",   "-9223372036854775808", "-9223372036854775809",
                           "9223372036854775808", "18446744073709551615", "18446744073709551616",
                           "1.5",   "-0.0",  "1E2",  "1e+2",  "1e-2",  "0.1",  "1e400",  "-1e400",
                           "1e-400", "5e-324", "2.2250738585072011e-308", "123456789012345678901234567890",
                           // exponents beyond a 32-bit integer, which one reader once refused alone
                           "1e2147483647", "1e2147483648", "-1e2147483648", "1e-2147483648", "1e-2147483649",
                           "0e2147483648", "0.0000e-2147483648", "1e9999999999999999999", "-1.5E+99999999999",
                           "1.7976931348623157e308", "1.7976931348623159e308", "4.9e-324", "2e-324"};
  for (const char* number : numbers) {
    const auto fast = parse_json(std::string("[") + number + "]");
    const auto words = parse_json(std::string("[") + number + ", NaN]");
    ASSERT_TRUE(fast && words) << number;
    const Json& a = fast->get_array()[0];
    const Json& b = words->get_array()[0];
    // Checked apart from the value, because Boost.JSON holds an int64 and a uint64 of the same
    // number to be equal.
    EXPECT_EQ(a.kind(), b.kind()) << number;
    if (a.is_double() && b.is_double()) {
      EXPECT_EQ(bits(a.get_double()), bits(b.get_double())) << number;
    } else {
      EXPECT_EQ(a, b) << number;
    }
  }
  // Without a fraction or exponent "-0" is an integer and loses its sign; "-0.0" is a double and
  // keeps it.
  EXPECT_TRUE(parse_json("[-0]")->get_array()[0].is_int64());
  EXPECT_TRUE(parse_json("[18446744073709551615]")->get_array()[0].is_uint64());
  // A number too large for a double is read as infinity, and one too small as zero with its sign,
  // instead of being refused.
  EXPECT_EQ(parse_json("[1e400, NaN]")->get_array()[0].get_double(), HUGE_VAL);
  EXPECT_EQ(bits(parse_json("[-1e-400, NaN]")->get_array()[0].get_double()), bits(-0.0));
  EXPECT_EQ(parse_json("[1e2147483648]")->get_array()[0].get_double(), HUGE_VAL);
  EXPECT_EQ(bits(parse_json("[-1e-2147483649]")->get_array()[0].get_double()), bits(-0.0));
  // A malformed text stays refused by both.
  EXPECT_FALSE(parse_json("[1e2147483648 x]"));
  EXPECT_FALSE(parse_json("[NaN, 1e2147483648 x]"));
}

TEST(JsonReader, NestingIsBoundedAlike) {
  // The brackets alone count: the 1 or NaN in the middle adds no level, so 512 brackets pass and
  // 513 do not.
  const auto nested = [](int depth, bool word) {
    return std::string(static_cast<std::size_t>(depth), '[') + (word ? "NaN" : "1") +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse_json(nested(512, false)));
  EXPECT_TRUE(parse_json(nested(512, true)));
  EXPECT_FALSE(parse_json(nested(513, false)));
  EXPECT_FALSE(parse_json(nested(513, true)));
}

TEST(JsonLookups, FindMemberAndString) {
  JsonObject o;
  o["s"] = "text";
  o["n"] = 3;
  EXPECT_EQ(find_string(o, "s"), "text");
  // The member exists but is a number, and the result is the same as for a missing one.
  EXPECT_FALSE(find_string(o, "n"));
  EXPECT_FALSE(find_string(o, "missing"));
  ASSERT_NE(find_member(o, "n"), nullptr);
  EXPECT_EQ(find_member(o, "missing"), nullptr);
}

TEST(ValueText, WritesValuesAsAHighLevelLanguagePrintsThem) {
  EXPECT_EQ(value_text(Json(nullptr)), "None");
  EXPECT_EQ(value_text(Json(true)), "True");
  EXPECT_EQ(value_text(Json(false)), "False");
  EXPECT_EQ(value_text(Json(5)), "5");
  EXPECT_EQ(value_text(Json(1.0)), "1.0");
  EXPECT_EQ(value_text(Json(0.1)), "0.1");
  EXPECT_EQ(value_text(Json(1e16)), "1e+16");
  EXPECT_EQ(value_text(Json(1e-05)), "1e-05");
  EXPECT_EQ(value_text(Json("text")), "text");
  // Text inside a list is quoted, unlike the bare text above: with single quotes, or with double
  // quotes when it holds an apostrophe.
  EXPECT_EQ(value_text(parse_json_or_throw(R"([1, "a", null, {"k": true, "q": "it's"}])")),
            R"([1, 'a', None, {'k': True, 'q': "it's"}])");
}

}  // namespace
}  // namespace marrowkit::core

namespace marrowkit::core {
namespace {

TEST(ValidUtf8Prefix, StopsAtTheFirstByteThatIsNotUtf8) {
  // The length counts bytes, not characters: three letters and the two bytes of é make 5.
  EXPECT_EQ(valid_utf8_prefix("caf\xC3\xA9"), 5u);
  // The literal is split because a hex escape takes every hex digit after it, and "cd" would be
  // read as part of it.
  EXPECT_EQ(valid_utf8_prefix("ab\xFF" "cd"), 2u);
  EXPECT_EQ(valid_utf8_prefix("ab\xC0\x80"), 2u) << "overlong";
  EXPECT_EQ(valid_utf8_prefix("ab\xED\xA0\x80"), 2u) << "surrogate";
  // E2 opens a three-byte sequence; with the third byte missing, none of it counts.
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u) << "cut short";
  EXPECT_EQ(valid_utf8_prefix(""), 0u);
}

}  // namespace
}  // namespace marrowkit::core
