/*
 * Exercises the JSON reader, the object decoder and the writer through their public functions,
 * mostly by looping over tables of input and expected result. Failures are compared by their full
 * message, so the wording, the line and column counting and the order in which faults are reported
 * are all pinned here. Decoding tests first parse text into a Value and then let setters fill
 * plain variables. Writer tests compare exact bytes, and one reads the output back. Streaming and
 * incremental reading are observed through callbacks that count calls or bytes taken.
 */
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json {
namespace {

using Kind = Value::Kind;

// An empty error serves twice: as the expected message, since a successful status carries none,
// and as the flag that the status must be ok.
struct SyntaxCase {
  std::string text;
  std::string error;  // empty: the text parses
};

// Columns point at the offending character, or one past the last when the text runs out: {"a": is
// five characters, so its missing value is reported at column 6. In the multi-byte case the second
// line is blank, quote, é, quote, comma, blank, x, which puts x at column 7 although é takes two
// bytes. A truncated three-byte sequence counts as two columns, one for each stray byte.
TEST(ParseFirstTest, ReadsOnlyTheFirstValueAndNamesTheFault) {
  const std::vector<SyntaxCase> cases = {
      {"{\"a\":1} trailing garbage", ""},
      {"[1]]", ""},
      {"123 x", ""},
      {"123x", ""},
      {"123", ""},
      {" \t\r\n\"s\" \"t\"", ""},
      {"null", ""},
      {"true false", ""},
      {"", "line 1, column 1: unexpected end of the text"},
      {" \t\r\n", "line 2, column 1: unexpected end of the text"},
      {"{\"a\":", "line 1, column 6: unexpected end of the text"},
      {"  tru", "line 1, column 6: unexpected end of the text"},
      {"-", "line 1, column 2: unexpected end of the text"},
      {"\"open", "line 1, column 6: unexpected end of the text"},
      {"x", "line 1, column 1: unexpected character 'x', expected a value"},
      {"[1,]", "line 1, column 4: unexpected character ']', expected a value"},
      {"{\"a\":1,}",
       "line 1, column 8: unexpected character '}', expected a member name in double quotes"},
      {"{\"a\" 1}",
       "line 1, column 6: unexpected character '1', expected ':' after the member name"},
      {"{\"a\":1 \"b\":2}", "line 1, column 8: unexpected character '\"', expected ',' or '}'"},
      {"[1 2]", "line 1, column 4: unexpected character '2', expected ',' or ']'"},
      {"/*c*/{}", "line 1, column 1: unexpected character '/', expected a value"},
      {"\"a\tb\"", "line 1, column 3: unexpected byte 0x09 in a string"},
      {"\"\\x\"", "line 1, column 3: unexpected character 'x' in an escape sequence"},
      {"\"\\u12g4\"",
       "line 1, column 6: unexpected character 'g' in a \\u escape, expected a hex digit"},
      {"[-a]", "line 1, column 3: unexpected character 'a' in a number, expected a digit"},
      {"[1.e5]", "line 1, column 4: unexpected character 'e' in a number, expected a digit"},
      {"[1e+]", "line 1, column 5: unexpected character ']' in a number, expected a digit"},
      {"nul1", "line 1, column 4: unexpected character '1', expected null"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: unexpected byte 0xEF, expected a value"},
      // Lines end at "\n"; columns count characters, and a byte outside valid UTF-8 as one.
      {"[\"\xE4\xB8\xAD\xE6\x96\x87\",\r\n \"\xC3\xA9\", x]",
       "line 2, column 7: unexpected character 'x', expected a value"},
      {"[\"\xFF\xE4\xB8\", x]", "line 1, column 9: unexpected character 'x', expected a value"},
  };
  for (const SyntaxCase& c : cases) {
    Value value;
    // ParseFirst looks for a syntax fault before the event parser runs, and that search ends with
    // the first value. This is why trailing garbage goes unreported here while ParseWhole refuses
    // it.
    const Status status = ParseFirst(c.text, &value);
    EXPECT_EQ(status.message(), c.error) << c.text;
    EXPECT_EQ(status.ok(), c.error.empty()) << c.text;
  }
}

// A number has no closing mark, so it ends before the first character that cannot extend it. After
// a leading 0 no further digit may follow, so 0123 gives 0. In 1.5.3 the second point ends the
// number, and in -2e5e the second e does. Comparing number_text shows the exact cut without
// relying on rounding.
TEST(ParseFirstTest, TopLevelNumberEndsWhereItCannotGoOn) {
  for (const auto& [text, number] : std::vector<std::pair<std::string, std::string>>{
           {"123 x", "123"}, {"0123", "0"}, {"1.5.3", "1.5"}, {"-2e5e", "-2e5"}, {"7", "7"}}) {
    Value value;
    ASSERT_TRUE(ParseFirst(text, &value).ok()) << text;
    EXPECT_EQ(value.kind(), Kind::kNumber) << text;
    EXPECT_EQ(value.number_text(), number) << text;
  }
}

// The same faults as for ParseFirst, plus whatever follows the value. Blanks are allowed there,
// but a form feed is not a JSON blank, so it is refused. 0123 shows the difference: ParseFirst
// takes the 0, while here the 1 at column 2 is left over and fails.
TEST(ParseWholeTest, AcceptsOneValueWithBlanksAroundAndNamesTheFault) {
  const std::vector<SyntaxCase> cases = {
      {" \t\r\n[] \t\r\n", ""},
      {"null", ""},
      {"123", ""},
      {"", "line 1, column 1: unexpected end of the text"},
      {"  ", "line 1, column 3: unexpected end of the text"},
      {"[1,2", "line 1, column 5: unexpected end of the text"},
      {"\"open", "line 1, column 6: unexpected end of the text"},
      {"{\"a\":1} x", "line 1, column 9: unexpected character 'x' after the value"},
      {"[] []", "line 1, column 4: unexpected character '[' after the value"},
      {"123x", "line 1, column 4: unexpected character 'x' after the value"},
      {"0123", "line 1, column 2: unexpected character '1' after the value"},
      {"[]\f", "line 1, column 3: unexpected byte 0x0C after the value"},
      {"-", "line 1, column 2: unexpected end of the text"},
      {"tru", "line 1, column 4: unexpected end of the text"},
      {"[1,]", "line 1, column 4: unexpected character ']', expected a value"},
      {"\xEF\xBB\xBF[]", "line 1, column 1: unexpected byte 0xEF, expected a value"},
      {"[\n1,\n\n  2 x]", "line 4, column 5: unexpected character 'x', expected ',' or ']'"},
  };
  for (const SyntaxCase& c : cases) {
    Value value;
    // ParseWhole runs the event parser first and compares the number of bytes used with the length
    // of the text. It scans for a fault to describe only when the parser failed or bytes were left
    // over.
    const Status status = ParseWhole(c.text, &value);
    EXPECT_EQ(status.message(), c.error) << c.text;
    EXPECT_EQ(status.ok(), c.error.empty()) << c.text;
  }
}

TEST(ParseTest, FailureLeavesTheOutputAlone) {
  // The value starts as a recognisable string because a default one could not show an overwrite.
  // Both functions assign the output only after the parse has succeeded, so callers may keep using
  // the old value after a failure.
  Value value = Value::String("before");
  EXPECT_FALSE(ParseWhole("[1,", &value).ok());
  EXPECT_FALSE(ParseFirst("{\"a\" 1}", &value).ok());
  ASSERT_EQ(value.kind(), Kind::kString);
  EXPECT_EQ(value.string(), "before");
}

// Members live in a vector rather than a map, so both b entries survive, in document order. The
// parser appends a member when its key ends and then stores the next finished value in the last
// member. The mixed array checks that nested values do not land in the outer object.
TEST(ParseTest, KeepsMemberOrderAndDuplicateKeys) {
  Value value;
  ASSERT_TRUE(ParseWhole(R"({"b":1,"a":[true,null,"x",{}],"b":-0.5e1})", &value).ok());
  ASSERT_EQ(value.kind(), Kind::kObject);
  const std::vector<Value::Member>& members = value.object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[0].second.number_text(), "1");
  EXPECT_EQ(members[1].first, "a");
  const std::vector<Value>& items = members[1].second.array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0].boolean());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].string(), "x");
  EXPECT_EQ(items[3].kind(), Kind::kObject);
  EXPECT_TRUE(items[3].object().empty());
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[2].second.number_text(), "-0.5e1");
  // The text keeps the spelling -0.5e1 while the numeric value is worked out separately as -5.
  EXPECT_EQ(members[2].second.number(), -5.0);
}

// Integers that fit 64 bits are cast to double, and the others are converted from their text.
// 18446744073709551615 is 2^64 - 1, which a double cannot hold, so both sides round to 2^64 and
// only number_text keeps the exact digits. 1e400 is out of range: from_chars then leaves the
// parser's infinity in place instead of failing.
TEST(ParseTest, NumbersKeepTheirTextAndValue) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0", 0},
      {"-17", -17},
      {"1e3", 1000},
      {"0.1", 0.1},
      {"18446744073709551615", 18446744073709551615.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& [text, number] : cases) {
    Value value;
    ASSERT_TRUE(ParseWhole(text, &value).ok()) << text;
    EXPECT_EQ(value.number_text(), text);
    EXPECT_EQ(value.number(), number) << text;
  }
}

// The roles depend on the test. For parsing, literal is JSON source and text the decoded string;
// for AppendQuoted, literal is the raw input and text the expected JSON.
struct TextCase {
  std::string literal;
  std::string text;
};

// Replacement goes by byte, not by sequence, so the three bytes of an encoded surrogate give three
// U+FFFD and the four bytes past U+10FFFF give four. It runs after escapes are decoded and the
// string is joined. In the case with an escape after a cut-short sequence, the decoded é begins
// with a lead byte and therefore cannot complete the broken character before it.
TEST(ParseTest, InvalidUtf8ReadsAsOneReplacementCharacterPerByte) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::vector<TextCase> cases = {
      {"\"\xE4\xB8\xAD\xE6\x96\x87 ok\"", "\xE4\xB8\xAD\xE6\x96\x87 ok"},
      // The first and last code points of each valid range with an unusual second byte.
      {"\"\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
       "\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\"a\xFF"
       "b\"",
       "a" + kBad + "b"},
      {"\"\xED\xA0\x80\"", kBad + kBad + kBad},             // a surrogate half
      {"\"\xC0\x80\"", kBad + kBad},                        // overlong
      {"\"\xF4\x90\x80\x80\"", kBad + kBad + kBad + kBad},  // past U+10FFFF
      {"\"\xE4\xB8\"", kBad + kBad},                        // cut short
      {"\"\xE4\xB8\\u00e9\"", kBad + kBad + "\xC3\xA9"},
      {"\"\x80\\n\"", kBad + "\n"},
  };
  for (const TextCase& c : cases) {
    Value value;
    ASSERT_TRUE(ParseWhole(c.literal, &value).ok()) << c.literal;
    EXPECT_EQ(value.string(), c.text) << c.literal;
    // The same literal is used again as a member name, because keys take the same repair path as
    // string values.
    ASSERT_TRUE(ParseWhole("{" + c.literal + ":0}", &value).ok()) << c.literal;
    EXPECT_EQ(value.object()[0].first, c.text) << c.literal;
  }
}

// The parser may deliver a long string in several parts, and a part may end inside a multi-byte
// character. The builder therefore collects the parts and repairs invalid bytes once, on the
// joined text. Repairing each part by itself would turn a split but valid character into
// replacement characters.
TEST(ParseTest, LongStringsReadWhole) {
  // Long enough that the parser hands escaped strings over in parts.
  for (std::string_view piece : {"plain \xE4\xB8\xAD ", "escaped \"<\xE4\xB8\xAD\n"}) {
    std::string run;
    for (int i = 0; i < 5000; ++i) run += piece;
    // The raw bad byte stands between two quoted runs.
    std::string left;
    std::string right;
    AppendQuoted(left, run);
    AppendQuoted(right, run);
    left.pop_back();
    // The closing quote of left and the opening quote of right are removed, so the two quoted runs
    // and the raw text between them form a single JSON string.
    const std::string quoted = left + "0123456789\xFF" + right.substr(1);
    Value value;
    ASSERT_TRUE(ParseWhole(quoted, &value).ok());
    EXPECT_EQ(value.string(), run + "0123456789\xEF\xBF\xBD" + run);
  }
}

TEST(ParseTest, EscapedLoneSurrogatesReadAsReplacementCharacter) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::vector<TextCase> cases = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", kBad},
      {R"("\udc00x")", kBad + "x"},
      {R"("\ud800\u0041")", kBad + "A"},
      {R"("\ud800\ud83d\ude00")", kBad + "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF\uD800")", "\xF4\x8F\xBF\xBF" + kBad},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + kBad},
      {R"("\u00e9\n\/\"")", "\xC3\xA9\n/\""},
  };
  for (const TextCase& c : cases) {
    Value value;
    ASSERT_TRUE(ParseFirst(c.literal, &value).ok()) << c.literal;
    EXPECT_EQ(value.string(), c.text) << c.literal;
  }
}

// The limit is inclusive: 10000 levels parse, and the fault is placed at the bracket that opens
// level 10001. An object level here takes five characters, so 10000 of them fill columns 1 to
// 50000 and the next brace stands at 50001. That text is never closed, but the depth fault comes
// earlier and is the one reported.
TEST(ParseTest, NestingDeeperThanTenThousandFails) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value value;
  EXPECT_TRUE(ParseWhole(nested(10000), &value).ok());
  EXPECT_EQ(ParseWhole(nested(10001), &value).message(),
            "line 1, column 10001: arrays and objects nested more than 10000 deep");
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  EXPECT_EQ(ParseFirst(objects, &value).message(),
            "line 1, column 50001: arrays and objects nested more than 10000 deep");
}

TEST(ValueTest, FactoriesMakeEachKind) {
  // The checks after the loop pick entries by index, so keep them in step when adding or moving
  // rows.
  const std::vector<std::pair<Value, Kind>> cases = {
      {Value::Null(), Kind::kNull},
      {Value::Bool(true), Kind::kBool},
      {Value::Number("2", 2), Kind::kNumber},
      {Value::String("s"), Kind::kString},
      {Value::Array({Value::Null()}), Kind::kArray},
      {Value::Object({{"k", Value::Bool(false)}}), Kind::kObject},
  };
  for (const auto& [value, kind] : cases) EXPECT_EQ(value.kind(), kind);
  EXPECT_TRUE(cases[1].first.boolean());
  EXPECT_EQ(cases[2].first.number(), 2);
  EXPECT_EQ(cases[3].first.string(), "s");
  EXPECT_EQ(cases[4].first.array().size(), 1u);
  EXPECT_EQ(cases[5].first.object()[0].first, "k");
}

// A record with one member of each setter's kind, decoded from request-body text.
struct Record {
  // The starting values differ from what the tests set, so an untouched member can be told from a
  // written one. For the optional members this also separates being cleared by null from being
  // left alone.
  std::string customer_name = "unset";
  std::string link = "unset";
  bool notification_sent = false;
  std::optional<std::string> note = "unset";
  std::optional<bool> flag = true;
};

class DecodeObjectTest : public ::testing::Test {
 protected:
  // Parses the first value of body and decodes it into record_, passing a parse failure on
  // unchanged. record_ is not reset here, so a second call in the same test sees what the first
  // one left.
  Status Decode(std::string_view body) {
    Value value;
    Status parsed = ParseFirst(body, &value);
    if (!parsed.ok()) return parsed;
    const Field fields[] = {
        {"customerName", [this](const Value& v) { return SetString(v, &record_.customer_name); }},
        {"link", [this](const Value& v) { return SetString(v, &record_.link); }},
        {"notificationSent",
         [this](const Value& v) { return SetBool(v, &record_.notification_sent); }},
        {"note", [this](const Value& v) { return SetOptionalString(v, &record_.note); }},
        {"flag", [this](const Value& v) { return SetOptionalBool(v, &record_.flag); }},
    };
    return DecodeObject(value, fields);
  }

  Record record_;
};

// With a single matching field, repeated keys are applied in document order and the last one wins,
// whether it matched exactly or only without letter case. A null leaves the string as it was,
// while an empty string is stored. Unknown keys are passed over without failing.
TEST_F(DecodeObjectTest, MatchesKeysExactlyOrWithoutLetterCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"customerName":"a"})", "a"},
      {R"({"CUSTOMERNAME":"a"})", "a"},
      {R"({"cuſtomername":"a"})", "a"},  // U+017F LATIN SMALL LETTER LONG S
      {R"({"customerName":"a","customerName":"b"})", "b"},
      {R"({"customerName":"a","CustomerName":"b"})", "b"},
      {R"({"CustomerName":"a","customerName":"b"})", "b"},
      {R"({"customerNam":"a","customerNamé":"b","other":1})", "unset"},
      {R"({"customerName":null})", "unset"},
      {R"({"customerName":""})", ""},
  };
  for (const auto& [body, name] : cases) {
    // Without this reset, the cases that expect unset would see the b stored by an earlier case.
    record_ = Record();
    ASSERT_TRUE(Decode(body).ok()) << body;
    EXPECT_EQ(record_.customer_name, name) << body;
  }
}

TEST_F(DecodeObjectTest, KelvinSignMatchesK) {
  // The key ends in U+212A, three bytes that fold to the single letter k. Key and field name
  // therefore differ in byte length, and a comparison that rejects unequal lengths first would
  // break this.
  ASSERT_TRUE(Decode("{\"LIN\xE2\x84\xAA\":\"x\"}").ok());
  EXPECT_EQ(record_.link, "x");
}

// Null means different things to the setters: SetBool leaves its target alone, while the optional
// setters clear theirs to nullopt. An empty string is a present value and must not be mistaken for
// null.
TEST_F(DecodeObjectTest, SettersOfEachKind) {
  ASSERT_TRUE(Decode(R"({"notificationSent":true,"note":"","flag":false} ignored)").ok());
  EXPECT_TRUE(record_.notification_sent);
  EXPECT_EQ(record_.note, "");
  EXPECT_EQ(record_.flag, false);

  ASSERT_TRUE(Decode(R"({"notificationSent":null,"note":null,"flag":null})").ok());
  // Still true from the first Decode, because null did not write to it.
  EXPECT_TRUE(record_.notification_sent);
  EXPECT_EQ(record_.note, std::nullopt);
  EXPECT_EQ(record_.flag, std::nullopt);
}

TEST_F(DecodeObjectTest, NullBodyDecodesAsNothing) {
  // ParseFirst stops after null, so the object behind it is never looked at, and decoding null
  // succeeds without calling a setter.
  ASSERT_TRUE(Decode(" null {\"customerName\":\"a\"}").ok());
  EXPECT_EQ(record_.customer_name, "unset");
  EXPECT_EQ(record_.note, "unset");
}

// The place is that of the refused value, not of its key: in {"customerName":1} the key and colon
// end at column 16, so the 1 is at 17. The name in the message is the field's own spelling, even
// when the document wrote it in capitals. With two bad members, the first in the document is
// reported.
TEST_F(DecodeObjectTest, WrongKindsFailNamingTheMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "line 1, column 1: expected an object"},
      {R"( "x")", "line 1, column 2: expected an object"},
      {"1", "line 1, column 1: expected an object"},
      {"false", "line 1, column 1: expected an object"},
      {R"({"customerName":1})", "line 1, column 17: expected a string for customerName"},
      {R"({"CUSTOMERNAME":{}})", "line 1, column 17: expected a string for customerName"},
      {R"({"note":["x"]})", "line 1, column 9: expected a string for note"},
      {R"({"notificationSent":"true"})",
       "line 1, column 21: expected true or false for notificationSent"},
      {R"({"flag":0})", "line 1, column 9: expected true or false for flag"},
      {R"({"link":true,"customerName":1})", "line 1, column 9: expected a string for link"},
      {"{\n  \"\xE5\x90\x8D\": 0,\n  \"customerName\": 5\n}",
       "line 3, column 19: expected a string for customerName"},
      {"", "line 1, column 1: unexpected end of the text"},
      {"{", "line 1, column 2: unexpected end of the text"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(Decode(body).message(), error) << body;
  }
}

TEST(DecodeObjectFieldsTest, ExactMatchWinsOverFoldedMatchInEitherFieldOrder) {
  // Both listing orders are tried because an exact match must not depend on which field comes
  // first, whereas a key that matches only by folding goes to the first field listed.
  for (bool lower_first : {true, false}) {
    std::string lower;
    std::string upper;
    const Field lower_field = {"name", [&](const Value& v) { return SetString(v, &lower); }};
    const Field upper_field = {"NAME", [&](const Value& v) { return SetString(v, &upper); }};
    const std::vector<Field> fields = lower_first ? std::vector<Field>{lower_field, upper_field}
                                                  : std::vector<Field>{upper_field, lower_field};
    Value value;
    ASSERT_TRUE(ParseWhole(R"({"NAME":"u","name":"l"})", &value).ok());
    ASSERT_TRUE(DecodeObject(value, fields).ok());
    EXPECT_EQ(lower, "l");
    EXPECT_EQ(upper, "u");

    // The strings must be emptied so that the field not chosen for Name shows up as untouched.
    lower.clear();
    upper.clear();
    ASSERT_TRUE(ParseWhole(R"({"Name":"folded"})", &value).ok());
    ASSERT_TRUE(DecodeObject(value, fields).ok());
    EXPECT_EQ(lower_first ? lower : upper, "folded");
    EXPECT_EQ(lower_first ? upper : lower, "");
  }
}

// Members are handled in document order and decoding stops at the first refusal, without undoing
// earlier setters: later keeps its value in the second half but is never reached in the first. The
// decoder adds the field name to the setter's own message. No line or column appears, because
// ParseWhole does not record places.
TEST(DecodeObjectFieldsTest, TheFirstRefusedMemberEndsDecodingAndIsNamed) {
  std::string name;
  std::string later;
  const std::vector<Field> fields = {
      {"name", [&](const Value& v) { return SetString(v, &name); }},
      {"time", [](const Value&) { return Status::Invalid("expected a time"); }},
      {"later", [&](const Value& v) { return SetString(v, &later); }},
  };
  Value value;
  ASSERT_TRUE(ParseWhole(R"({"name":1,"later":"set","time":"x","name":"n"})", &value).ok());
  EXPECT_EQ(DecodeObject(value, fields).message(), "expected a string for name");
  EXPECT_EQ(later, "");
  EXPECT_EQ(name, "");

  ASSERT_TRUE(ParseWhole(R"({"later":"set","TIME":"x","name":"n"})", &value).ok());
  EXPECT_EQ(DecodeObject(value, fields).message(), "expected a time for time");
  EXPECT_EQ(later, "set");
  EXPECT_EQ(name, "");
}

TEST(AppendQuotedTest, EscapesControlsHtmlAndSeparators) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9 \xF0\x9F\x98\x80",
       "\"\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\"\xED\x9F\xBF\xF4\x8F\xBF\xBF\""},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xC0\xAF!", R"("\ufffd\ufffd!")"},
  };
  for (const TextCase& c : cases) {
    // The prefix shows that AppendQuoted adds to the string and keeps what is already there.
    std::string out = "prefix:";
    AppendQuoted(out, c.literal);
    EXPECT_EQ(out, "prefix:" + c.text) << c.literal;
  }
}

// Moves one special character through positions 0 to 8 with plain bytes on both sides, so a search
// that handles several bytes at once cannot miss it at one particular position. The 0x7f and é
// rows guard against the opposite mistake, escaping something that must pass through.
TEST(AppendQuotedTest, EscapesAtEveryPlaceInALongRun) {
  const std::vector<TextCase> specials = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"<", "\\u003c"}, {">", "\\u003e"},
      {"&", "\\u0026"},    {"\x1f", "\\u001f"},      {"\n", "\\n"},    {"\x7f", "\x7f"},
      {"\xFF", "\\ufffd"}, {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const TextCase& special : specials) {
    for (std::size_t offset = 0; offset < 9; ++offset) {
      const std::string before(offset, 'x');
      const std::string after(16, 'y');
      std::string out;
      AppendQuoted(out, before + special.literal + after);
      EXPECT_EQ(out, "\"" + before + special.text + after + "\"") << offset;
    }
  }
}

TEST(AppendQuotedTest, LongPlainRunsAroundEscapes) {
  const std::string run(100000, 'a');
  std::string out;
  // The newline is the last character, so its escape must be written directly before the closing
  // quote.
  AppendQuoted(out, run + "<" + run + "\n");
  EXPECT_EQ(out, "\"" + run + "\\u003c" + run + "\\n\"");
}

// The caller gives only the structure; commas, line breaks and indentation come from the writer.
// Each nesting level adds two blanks, an empty container stays on one line, and no line break
// follows the last bracket.
TEST(WriterTest, IndentedLayoutPutsEachMemberOnItsOwnLine) {
  std::string out;
  Writer writer(out, 2);
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("id");
  writer.String("a<b");
  writer.Key("count");
  writer.Int(-3);
  writer.Key("tags");
  writer.BeginArray();
  writer.EndArray();
  writer.Key("extra");
  writer.BeginObject();
  writer.EndObject();
  writer.EndObject();
  writer.BeginObject();
  writer.Key("id");
  writer.String("b");
  writer.Key("sent");
  writer.Bool(true);
  writer.Key("nothing");
  writer.Null();
  writer.EndObject();
  writer.EndArray();
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"id\": \"a\\u003cb\",\n"
            "    \"count\": -3,\n"
            "    \"tags\": [],\n"
            "    \"extra\": {}\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"sent\": true,\n"
            "    \"nothing\": null\n"
            "  }\n"
            "]");
}

TEST(WriterTest, EmptyArrayIndentedIsTwoBrackets) {
  std::string out;
  Writer writer(out, 2);
  writer.BeginArray();
  writer.EndArray();
  EXPECT_EQ(out, "[]");
}

TEST(WriterTest, CompactLayout) {
  std::string out;
  Writer writer(out);
  writer.BeginObject();
  writer.Key("a&b");
  writer.BeginArray();
  writer.Int(std::numeric_limits<std::int64_t>::min());
  writer.String("x");
  writer.Null();
  writer.Bool(false);
  // Raw text goes in without quoting or escaping, but it still counts as an element and gets its
  // separating comma.
  writer.Raw(R"({"nested":[1,2]})");
  writer.EndArray();
  writer.Key("empty");
  writer.BeginObject();
  writer.EndObject();
  writer.Key("max");
  writer.Int(std::numeric_limits<std::int64_t>::max());
  writer.EndObject();
  EXPECT_EQ(out, R"({"a\u0026b":[-9223372036854775808,"x",null,false,{"nested":[1,2]}],"empty":{},)"
                 R"("max":9223372036854775807})");
}

// The members ForEachMember hands over, as "key=text" lines, and whether it read the object whole.
std::pair<std::string, bool> MembersOf(std::string_view compact) {
  std::string members;
  // Keys arrive without their quotes but with escapes left as written, and values arrive as raw
  // JSON text, strings still quoted.
  const bool whole = ForEachMember(compact, [&](std::string_view key, std::string_view text) {
    members.append(key).append("=").append(text).append("\n");
  });
  return {members, whole};
}

// The first string holds an escaped quote, brackets and a comma, and ends in an escaped backslash,
// so its closing quote is found only if escapes are followed in pairs. The nested object holds a
// bracket inside a string, which must not count towards nesting.
TEST(ForEachMemberTest, HandsOverEveryMemberPastValuesOfEveryKind) {
  EXPECT_EQ(
      MembersOf(R"({"s":"a\"},{\\","n":-1.5e3,"b":true,"z":null,"o":{"s":"x","in":[1,{"s":"]"}]},)"
                R"("a":[],"e":"","a\u0026b":{}})"),
      std::make_pair(std::string(R"(s="a\"},{\\"
n=-1.5e3
b=true
z=null
o={"s":"x","in":[1,{"s":"]"}]}
a=[]
e=""
a\u0026b={}
)"),
                     true));
  EXPECT_EQ(MembersOf("{}"), std::make_pair(std::string(), true));
}

// Members are handed over as the scan goes, so a false result may come after some calls, and a
// caller must be ready to drop what it collected. A member is handed over only once a comma or
// closing brace follows its value: {"s":1 gives nothing, and {"s":1,"t":2 gives just s. Blanks
// outside strings are refused because the input must be compact.
TEST(ForEachMemberTest, TextThatIsNoWholeCompactObjectFails) {
  const struct {
    std::string_view text;
    std::string_view members;  // handed over before the fault
  } cases[] = {
      {"", ""},
      {"[]", ""},
      {R"("s")", ""},
      {R"( {"s":1})", ""},
      {R"({"s":"unclosed)", ""},
      {R"({"s")", ""},
      {R"({"s":1)", ""},
      {R"({"o":{"s":1)", ""},
      {R"({"s":1,"t":2)", "s=1\n"},
      {R"({"s":1}x)", "s=1\n"},
      {R"({"s":1,})", "s=1\n"},
      {R"({"s" :1})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MembersOf(c.text), std::make_pair(std::string(c.members), false)) << c.text;
  }
}

TEST(WriterTest, IndentingCompactTextGivesTheIndentedWriterText) {
  // Strings holding brackets, commas, colons, quotes and backslashes must pass through as they
  // are; empty containers stay on one line.
  auto write = [](Writer& w) {
    w.BeginObject();
    w.Key("a,b");
    w.String("x:{y}[z],\"q\" \\");
    w.Key("list");
    w.BeginArray();
    w.Int(1);
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.Bool(true);
    w.EndArray();
    w.Key("n");
    w.Null();
    w.EndObject();
  };
  for (int depth : {0, 1, 3}) {
    std::string compact;
    Writer compact_writer(compact);
    write(compact_writer);
    std::string expected;
    Writer indented_writer(expected, 2);
    // The arrays are opened only to bring the writer to the wanted depth and are never closed. The
    // expected text thus ends with the object, just as the indented text will.
    for (int level = 0; level < depth; ++level) indented_writer.BeginArray();
    write(indented_writer);
    // Everything before the first brace is the lead-in, for depth 1 a bracket, a line break and
    // two blanks. AppendIndented does not indent its first line, so the lead-in has to be there
    // already.
    std::string indented(expected.substr(0, expected.find('{')));
    json::AppendIndented(indented, compact, 2, depth);
    EXPECT_EQ(indented, expected) << depth;
  }
}

// Puts the same awkward text in a key and in a value, so escaping and unescaping must undo each
// other in both positions, also with blanks added by indentation.
TEST(WriterTest, WrittenTextReadsBack) {
  const std::string text = "\"quote\" \\ <tag> & \xE2\x80\xA8 \x01 \xE4\xB8\xAD";
  std::string out;
  Writer writer(out, 4);
  writer.BeginObject();
  writer.Key(text);
  writer.String(text);
  writer.EndObject();
  Value value;
  ASSERT_TRUE(ParseWhole(out, &value).ok()) << out;
  ASSERT_EQ(value.object().size(), 1u);
  EXPECT_EQ(value.object()[0].first, text);
  EXPECT_EQ(value.object()[0].second.string(), text);
}

TEST(StreamingTest, HandsTopLevelElementsOverInOrderWithoutKeepingThem) {
  std::vector<std::string> seen;
  auto collect = [&](const Value& element) {
    seen.emplace_back(element.is_null() ? "null" : element.object()[0].first);
    return Status::OK();
  };
  // Only elements directly inside the outer array reach the callback: the nested [1] is part of
  // the first element and is not handed over. A null element is passed on like the others, while a
  // text that is just null counts as an array without elements.
  ASSERT_TRUE(ParseWholeArray(R"( [{"a":[1]}, null, {"b":{}}] )", collect).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "null", "b"}));
  seen.clear();
  ASSERT_TRUE(ParseWholeArray(" null ", collect).ok());
  EXPECT_TRUE(seen.empty());
}

TEST(StreamingTest, AnythingButAnArrayOrNullFails) {
  // Would show up as refused if anything were handed over, in particular the elements of the array
  // nested in the object.
  auto refuse = [](const Value&) { return Status::Invalid("refused"); };
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"a":[1,2]})", "line 1, column 1: expected an array"},
           {"\n  \"x\"", "line 2, column 3: expected an array"},
           {"7", "line 1, column 1: expected an array"},
       }) {
    EXPECT_EQ(ParseWholeArray(text, refuse).message(), error) << text;
  }
}

// The whole text is parsed before a callback failure is returned, so the stray x at column 11
// outranks the refusal of the first element. After a refusal no further elements are handed over,
// which is why the count is 1 rather than 3.
TEST(StreamingTest, SyntaxErrorsComeBeforeTheElementsFailure) {
  int calls = 0;
  auto refuse = [&](const Value&) {
    ++calls;
    return Status::Invalid("refused");
  };
  EXPECT_EQ(ParseWholeArray("[1, 2, 3] x", refuse).message(),
            "line 1, column 11: unexpected character 'x' after the value");
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(ParseWholeArray("[1, 2, 3]", refuse).message(), "refused");
  // The first element, and once more when it is read again with places.
  EXPECT_EQ(calls, 2);
}

TEST(StreamingTest, AnElementsFailureSaysWhereItWasMet) {
  std::string name;
  const Field fields[] = {{"customerName", [&](const Value& v) { return SetString(v, &name); }}};
  std::vector<std::string> decoded;
  // Has a side effect on success, which makes repeated calls visible. When an element fails, the
  // text is read again with places, but only the failed element is handed over a second time, so a
  // is recorded once.
  auto decode = [&](const Value& element) {
    Status s = DecodeObject(element, fields);
    if (s.ok()) decoded.push_back(name);
    return s;
  };
  const std::string file =
      "[\n  {\"customerName\": \"a\"},\n  {\"id\": \"\xE4\xB8\xAD\", \"customerName\": 5},\n"
      "  {\"customerName\": []}\n]";
  EXPECT_EQ(ParseWholeArray(file, decode).message(),
            "line 3, column 31: expected a string for customerName");
  EXPECT_EQ(decoded, std::vector<std::string>{"a"});
  EXPECT_EQ(ParseWholeArray(R"([{}, 7])", decode).message(),
            "line 1, column 6: expected an object");
  // A failure that depends on more than the element stays as it was.
  int calls = 0;
  auto first_call_only = [&](const Value&) {
    // The first pass fails on call 1, and the second reading gets OK on call 2. With no placed
    // failure to report, the original one is returned instead of a success.
    return ++calls == 1 ? Status::Invalid("refused once") : Status::OK();
  };
  EXPECT_EQ(ParseWholeArray("[1]", first_call_only).message(), "refused once");
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// A stream of prefix followed by filler bytes without end; counts what was taken from it.
struct EndlessStream {
  std::string prefix;
  char filler;
  std::size_t taken = 0;

  // Never reports the end of the stream, so a reader that waits for it would run on until its size
  // limit. Prefix 12 with a blank as filler, for example, yields 1, 2 and then blanks, across as
  // many calls as are made.
  std::optional<std::size_t> operator()(char* buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      buffer[i] = taken + i < prefix.size() ? prefix[taken + i] : filler;
    }
    taken += size;
    return size;
  }
};

// A closed object or array is decided by its last bracket, but 12 is decided only by the blank
// after it. A wrong first character and nesting past the limit also decide the outcome, although
// no value was completed.
TEST(ReadFirstTest, StopsReadingWhereTheFirstValueIsDecided) {
  struct Case {
    std::string prefix;
    char filler;
    std::string error;  // empty when the value reads
  };
  const Case cases[] = {
      {R"({"username":"a","password":"b"})", 'x', ""},
      {"[1, 2]", ' ', ""},
      {"12", ' ', ""},
      {"x", 'x', "line 1, column 1: unexpected character 'x', expected a value"},
      {"[", '[', "line 1, column 10001: arrays and objects nested more than 10000 deep"},
  };
  for (const Case& c : cases) {
    EndlessStream stream{c.prefix, c.filler};
    Value value;
    // The stream is passed by reference so that taken can be read afterwards; a copy would do the
    // counting and leave this one at zero.
    Status status = ReadFirst(std::ref(stream), &value);
    EXPECT_EQ(status.message(), c.error) << c.prefix;
    EXPECT_LT(stream.taken, 1u << 20) << c.prefix;
  }
}

TEST(ReadFirstTest, ReadsAsParseFirstDoesUpToTheEndOfTheStream) {
  for (std::string text : {"  123", "\"a\\u00e9\"", "", "  ", "{\"a\":", "tru"}) {
    std::size_t at = 0;
    auto read = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      std::size_t count = std::min<std::size_t>({size, 2, text.size() - at});
      text.copy(buffer, count, at);
      at += count;
      return count;
    };
    Value streamed;
    Value parsed;
    Status from_stream = ReadFirst(read, &streamed);
    Status from_text = ParseFirst(text, &parsed);
    EXPECT_EQ(from_stream.message(), from_text.message()) << text;
    // When both calls fail, neither output is written, so the kinds still agree.
    EXPECT_EQ(streamed.kind(), parsed.kind()) << text;
    EXPECT_EQ(streamed.string() + streamed.number_text(), parsed.string() + parsed.number_text())
        << text;
  }
}

TEST(ReadFirstTest, ALongValueAndAFailedReadAreFailures) {
  EndlessStream endless_string{"\"", 'a'};
  Value value;
  // The string never closes, so only the limit ends the reading. ReadFirst takes 16 KiB at a time:
  // four reads make exactly 64 KiB, which is still allowed, and the fifth goes over. That is 80
  // KiB taken, below the 128 KiB checked next.
  EXPECT_EQ(ReadFirst(std::ref(endless_string), &value, 64 * 1024).message(), "value too large");
  EXPECT_LT(endless_string.taken, 128u * 1024);
  // No count at all means that the read failed, as distinct from a count of 0, which ends the
  // stream normally.
  auto failing = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
  EXPECT_EQ(ReadFirst(failing, &value).message(), "unable to read the input");
}

}  // namespace
}  // namespace json
