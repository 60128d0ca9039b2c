/*
 * Checks ParseMediaType against a table of header values, one named test per row. A row gives the
 * input and either the type and full parameter map expected or the fact that it is refused.
 * Accepted shapes come first in the table, refused ones after them.
 */
#include "internal/multipart/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace multipart {
namespace {

// For a refused value type and params stay empty and are not compared.
struct MediaTypeCase {
  const char* name;
  std::string value;
  bool ok;
  std::string type;
  std::map<std::string, std::string> params;
};

// GoogleTest finds this overload by its name and prints the row's name in messages instead of the
// bytes of the struct.
void PrintTo(const MediaTypeCase& c, std::ostream* os) { *os << c.name; }

// The values are C++ literals, so \\\" stands for an escaped quote in the header and \\d for a
// backslash before a letter, which is kept. Rows ending in Dropped succeed with no parameters: a
// value that cannot be decoded is left out, not refused.
const MediaTypeCase kMediaTypeCases[] = {
    {"Disposition",
     "form-data; name=\"file\"; filename=\"a.xlsx\"",
     true,
     "form-data",
     {{"name", "file"}, {"filename", "a.xlsx"}}},
    {"CaseAndBlanks",
     " Multipart/Form-Data ;\tBoundary = abc ;",
     true,
     "multipart/form-data",
     {{"boundary", "abc"}}},
    {"QuotedSpecials",
     "multipart/form-data; boundary=\"a b:c=d\"",
     true,
     "multipart/form-data",
     {{"boundary", "a b:c=d"}}},
    {"EscapedQuote",
     "form-data; filename=\"a\\\"b.csv\"",
     true,
     "form-data",
     {{"filename", "a\"b.csv"}}},
    {"BackslashBeforeLetterKept",
     "form-data; filename=\"C:\\dir\\a.csv\"",
     true,
     "form-data",
     {{"filename", "C:\\dir\\a.csv"}}},
    {"EmptyQuotedValue",
     "multipart/form-data; boundary=\"\"",
     true,
     "multipart/form-data",
     {{"boundary", ""}}},
    {"CharsetEncoded",
     "form-data; filename*=UTF-8''%E5%AE%A2%E6%88%B7.csv",
     true,
     "form-data",
     {{"filename", "客户.csv"}}},
    {"EncodedWinsOverPlain",
     "form-data; filename=\"plain.csv\"; filename*=utf-8''enc.csv",
     true,
     "form-data",
     {{"filename", "enc.csv"}}},
    {"UnknownCharsetDropped", "form-data; filename*=latin1''x.csv", true, "form-data", {}},
    {"BadEscapeDropped", "form-data; filename*=UTF-8''%zz.csv", true, "form-data", {}},
    {"Continuations",
     "form-data; filename*0=\"ab\"; filename*1*=%63d; filename*2=.csv",
     true,
     "form-data",
     {{"filename", "abcd.csv"}}},
    {"EqualDuplicateAllowed", "form-data; name=a; name=\"a\"", true, "form-data", {{"name", "a"}}},
    {"UnicodeBlankAfterSemicolon", "form-data;\xC2\xA0name=x", true, "form-data", {{"name", "x"}}},
    {"TypeOnly", "form-data", true, "form-data", {}},
    {"Empty", "", false, "", {}},
    {"NoMainType", "/plain", false, "", {}},
    {"NoSubtype", "text/", false, "", {}},
    {"TwoSlashes", "a/b/c", false, "", {}},
    {"ParameterWithoutValue", "form-data; name", false, "", {}},
    {"UnclosedQuote", "form-data; name=\"file", false, "", {}},
    {"LineBreakInQuotes", "form-data; name=\"fi\nle\"", false, "", {}},
    {"DifferentDuplicate", "form-data; name=a; NAME=b", false, "", {}},
    {"NoParameterName", "form-data; =x", false, "", {}},
    {"GarbageAfterValue", "form-data; name=a b", false, "", {}},
};

class MediaTypeTest : public testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, ParsesTypeAndParametersOrRefuses) {
  const MediaTypeCase& c = GetParam();
  MediaType parsed;
  const Status status = ParseMediaType(c.value, &parsed);
  // Stops at a wrong verdict and shows the parser's message, since the fields below mean something
  // only after success.
  ASSERT_EQ(status.ok(), c.ok) << status.message();
  if (!c.ok) return;
  EXPECT_EQ(parsed.type, c.type);
  // Compares whole maps, so an unexpected extra parameter, such as a leftover "filename*", fails
  // the row too.
  EXPECT_EQ(parsed.params, c.params);
}

INSTANTIATE_TEST_SUITE_P(Values, MediaTypeTest, testing::ValuesIn(kMediaTypeCases),
                         [](const testing::TestParamInfo<MediaTypeCase>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, which also limits the names in the table.
                           return info.param.name;
                         });

}  // namespace
}  // namespace multipart
