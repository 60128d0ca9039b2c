/*
 * Checks the lenient table reader and the choice of separator, each with a table of inputs. Rows
 * flattens what ReadTable hands its sink into one string per record, so that line numbers, fields
 * and faults are compared together.
 */
#include <gtest/gtest.h>

#include "internal/csv/csv.h"

namespace csv {
namespace {

// A table's rows, each as "line:field|field|..." or "line:! error_line:error_column cause".
std::vector<std::string> Rows(std::string_view content, char separator = ',') {
  std::vector<std::string> rows;
  ReadTable(content, separator, [&](TableRow& row) {
    std::string text = std::to_string(row.line) + ":";
    if (!row.readable) {
      // Only the first word of the cause is kept, enough to tell the two faults apart: "text" for
      // text after a closing quote, "a" for a quote never closed.
      text += "! " + std::to_string(row.error_line) + ":" + std::to_string(row.error_column) + " " +
              row.cause.substr(0, row.cause.find(' '));
    }
    // Adds nothing for an unreadable record, whose fields the reader has cleared.
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
      text += (i == 0 ? "" : "|") + row.fields[i];
    }
    rows.push_back(text);
  });
  return rows;
}

using Lines = std::vector<std::string>;

TEST(ReadTableTest, Shapes) {
  struct Case {
    const char* label;
    std::string content;
    char separator;
    Lines rows;
  };
  // In the character-count case the stray y is at column 7, though it is the 11th byte, as the two
  // leading characters take three bytes each.
  const Case cases[] = {
      {"CR-only line ends (Mac)", "a,b\rc,d\r", ',', {"1:a|b", "2:c|d"}},
      {"CRLF and LF mixed, empty lines skipped", "a,b\r\n\r\nc,d\n\n", ',', {"1:a|b", "3:c|d"}},
      {"rows of any width, trailing empty columns kept", "a,b,,\nc\n", ',', {"1:a|b||", "2:c"}},
      {"semicolons", "a;\"x;y\";c", ';', {"1:a|x;y|c"}},
      {"a line break inside quotes, in each form",
       "\"a\r\nb\rc\",d\ne,f",
       ',',
       {"1:a\nb\nc|d", "4:e|f"}},
      {"a quote inside an unquoted field is text",
       "a \"b\" c, \"d\"\n",
       ',',
       {"1:a \"b\" c| \"d\""}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x", ',', {"1:say \"hi\"|x"}},
      {"text after a closing quote costs its record alone",
       "a,b\n\"x\"y,z\nc,d",
       ',',
       {"1:a|b", "2:! 2:4 text", "3:c|d"}},
      {"an unclosed quote costs its record alone",
       "a,b\n\"x,y\nc,d\n",
       ',',
       {"1:a|b", "2:! 2:1 a", "3:c|d"}},
      {"columns count characters", "名字,\"x\"y", ',', {"1:! 1:7 text"}},
      {"a quoted empty field is a record", "\"\"\n", ',', {"1:"}},
  };
  for (const Case& c : cases) {
    // The label identifies the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(Rows(c.content, c.separator), c.rows) << c.label;
  }
}

TEST(DetectSeparatorTest, Table) {
  // Agreement between records outranks width: in the time,place case, comma splits three records
  // into 2 fields and beats colon, which splits two into 3.
  const std::pair<std::string, char> cases[] = {
      {"a,b,c\n1,2,3\n", ','},
      {"a;b;c\n1,5;2,5;3\n", ';'},
      {"a\tb\tc\n1\t2\t3\n", '\t'},
      {"a:b:c\n1:2:3\n", ':'},
      {"time,place\n12:30:00,x\n13:00:00,y\n", ','},
      {"a;\"b;c\";d\n1;2;3\n", ';'},
      {"one column\nonly\n", ','},
      {"", ','},
  };
  for (const auto& [content, separator] : cases) {
    EXPECT_EQ(DetectSeparator(content), separator) << content;
  }
}

}  // namespace
}  // namespace csv
