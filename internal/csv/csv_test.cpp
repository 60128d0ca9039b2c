/*
 * Checks the strict, vector-filling Parse in two ways: against sample files on disk and against a
 * table of short inputs. For the samples, SampleNames lists the stems found in the csv folder
 * under FIXTURES_DIR, and each stem becomes one test that compares NAME.csv with
 * NAME.expected.json. The table cases also pin the exact error texts, which the samples do not.
 * boost/json/src.hpp compiles Boost.JSON into this translation unit, so no other source linked
 * into the same binary may include it.
 */
#include "internal/csv/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/src.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace csv {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // Binary mode and the unformatted iterators below keep "\r\n" and blanks byte for byte, which
  // the line-end rules depend on.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every sample file next to its expected records (or expected refusal); none when the folder is
// missing, which SampleFiles.AreThere reports.
std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  // Passing an error code keeps a missing folder from throwing here; the loop then runs zero
  // times.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(FIXTURES_DIR) / "csv", error)) {
    // "a.csv" gives "a", while "a.expected.json" has the extension ".json" and is passed over.
    if (entry.path().extension() == ".csv") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

class SampleFileTest : public testing::TestWithParam<std::string> {};

TEST_P(SampleFileTest, ReadsAsExpected) {
  const fs::path dir = fs::path(FIXTURES_DIR) / "csv";
  const std::string content = ReadFile(dir / (GetParam() + ".csv"));
  const boost::json::value expected =
      boost::json::parse(ReadFile(dir / (GetParam() + ".expected.json")));

  std::vector<Record> records;
  const Status status = Parse(content, &records);
  // A JSON object stands for an expected refusal and its contents are not compared; an array holds
  // the expected records.
  if (expected.is_object()) {
    EXPECT_FALSE(status.ok()) << "parsed " << records.size() << " records";
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_TRUE(status.ok()) << status.message();
  const boost::json::array& rows = expected.as_array();
  // Must stop the test on a mismatch, since the loop indexes records by the positions of rows.
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Record want;
    for (const auto& text : rows[i].as_array()) want.emplace_back(text.as_string());
    ASSERT_EQ(records[i], want) << "record " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SampleFileTest, testing::ValuesIn(SampleNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "a-b" becomes "a_b". Names must also be unique: samples "a-b" and
                           // "a.b" together would clash.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Without this check, an empty or misplaced folder would yield no sample tests and go unnoticed.
TEST(SampleFiles, AreThere) { EXPECT_GE(SampleNames().size(), 15u) << FIXTURES_DIR; }

struct Case {
  // Doubles as the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string input;
  std::vector<Record> records;  // when error is empty
  // Compared with the whole message; empty means that Parse must succeed.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Must stay above kCases, whose initializers use it: both are set up at run time, in order of
// definition.
const std::string kBom = "\xEF\xBB\xBF";

const Case kCases[] = {
    {"QuotedCrlfBecomesLf", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
    {"QuotedLfKept", "\"a\nb\",c\n", {{"a\nb", "c"}}, ""},
    {"DoubledQuoteInsideQuotes", "\"x\"\"y\",\"\"\"\"\n", {{"x\"y", "\""}}, ""},
    {"QuotedCommas", "\"a,b\",c\n", {{"a,b", "c"}}, ""},
    {"EmptyQuotedField", "\"\",x\n", {{"", "x"}}, ""},
    {"EmptyFields", ",\n,\n", {{"", ""}, {"", ""}}, ""},
    {"EmptyLinesWithCrlfSkipped",
     "\r\n\n\r\na,b\r\n\r\n\nc,d\r\n\r\n",
     {{"a", "b"}, {"c", "d"}},
     ""},
    {"OnlyEmptyLines", "\n\r\n\n", {}, ""},
    {"EmptyContent", "", {}, ""},
    {"BomKeptInFirstField", kBom + "name,x\r\n", {{kBom + "name", "x"}}, ""},
    {"BlanksKept", " a , b \n", {{" a ", " b "}}, ""},
    {"FinalRecordWithoutBreak", "a,b\nc,\"d\"", {{"a", "b"}, {"c", "d"}}, ""},
    {"FinalCarriageReturnDropped", "a,b\r", {{"a", "b"}}, ""},
    {"FinalCarriageReturnAfterQuote", "a,\"b\"\r", {{"a", "b"}}, ""},
    {"LoneCarriageReturnIsData", "a\rb,c\n", {{"a\rb", "c"}}, ""},
    {"LoneCarriageReturnInQuotes", "\"a\rb\",c\n", {{"a\rb", "c"}}, ""},
    {"CarriageReturnBeforeCrlfIsData", "a,b\r\r\n", {{"a", "b\r"}}, ""},
    {"TrailingCommaMakesEmptyField", "a,\n", {{"a", ""}}, ""},
    {"BareQuote",
     "a,b\nc\"d,e\n",
     {},
     "parse error on line 2, column 2: bare \" in non-quoted-field"},
    {"BlankBeforeOpeningQuote",
     "a, \"b\"\n",
     {},
     "parse error on line 1, column 4: bare \" in non-quoted-field"},
    {"BomThenQuotedField",
     kBom + "\"a\",b\n",
     {},
     "parse error on line 1, column 4: bare \" in non-quoted-field"},
    {"TextAfterClosingQuote",
     "\"a\"b,c\n",
     {},
     "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"CarriageReturnAfterClosingQuote",
     "\"a\"\rb\n",
     {},
     "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"UnclosedQuoteAcrossLines",
     "a,\"b\nc\n",
     {},
     "record on line 1; parse error on line 2, column 3: extraneous or missing \" in "
     "quoted-field"},
    {"UnclosedQuoteWithoutBreak",
     "a,\"b",
     {},
     "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"UnclosedQuoteBeforeFinalCarriageReturn",
     "\"a\n\r",
     {},
     "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
    {"BareQuoteAfterMultilineField",
     "\"a\nb\",c\"d\n",
     {},
     "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
    {"RaggedShorter", "a,b\nc\n", {}, "record on line 2: wrong number of fields"},
    {"RaggedLongerAfterEmptyLines",
     "\n\na\n\nb,c\n",
     {},
     "record on line 5: wrong number of fields"},
    {"RaggedAfterMultilineField",
     "a,b\n\"x\ny\",z,w\n",
     {},
     "record on line 2: wrong number of fields"},
};

class ParseCaseTest : public testing::TestWithParam<Case> {};

TEST_P(ParseCaseTest, GivesTheRecordsOrTheFailureOfEachCase) {
  const Case& c = GetParam();
  // Starting from a non-empty vector shows both halves of the contract: success replaces the old
  // records rather than adding to them, and failure leaves them alone.
  const std::vector<Record> untouched = {{"before"}};
  std::vector<Record> records = untouched;
  const Status status = Parse(c.input, &records);
  if (c.error.empty()) {
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(records, c.records);
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.error);
    EXPECT_EQ(records, untouched);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseCaseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace csv
