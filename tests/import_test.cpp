// Imports every shared fixture (csv/, xlsx/ and the real workbooks of wild/) through each
// program and compares the stored records with the rows each fixture says an import must see.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "tests/api_client.h"

namespace customer_api {
namespace {

// The record members filled by the import's columns, in column order, by JSON key.
std::vector<std::string> ImportColumnKeys(const std::string& program) {
  // Here intendedProduct is the last column, while the other programs take it second, which moves
  // the columns between by one: the second text of a row is the version here and intendedProduct
  // there.
  if (program == "server") {
    return {"customerName", "version",        "description", "solution",       "type",
            "module",       "statusProgress", "reporter",    "intendedProduct"};
  }
  return {"customerName", "intendedProduct", "version",        "description", "solution",
          "type",         "module",          "statusProgress", "reporter"};
}

// One upload to try; its expected outcome lies beside it under the same name with another ending.
struct Fixture {
  std::string path;  // relative to FIXTURES_DIR
  bool large;        // only imported by the server program, to keep the suite short
};

// Lists the uploads only, leaving out the .json companions and .md notes. The result is sorted
// because directory_iterator gives no fixed order, and a stable order keeps runs comparable.
std::vector<Fixture> AllFixtures() {
  std::vector<Fixture> fixtures;
  for (const char* folder : {"csv", "xlsx", "wild"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(FIXTURES_DIR) / folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".json") || name.ends_with(".md")) continue;
      fixtures.push_back({std::string(folder) + "/" + name, name.find("50k") != std::string::npos});
    }
  }
  std::sort(fixtures.begin(), fixtures.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return fixtures;
}

// The parameter is the name of the program to start.
class ImportTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, ImportTest,
                         ::testing::Values("server", "server-login", "server-basic"),
                         testing_support::ProgramTestName());

// Works out from the expected rows what an import should count and store, then compares that with
// the reply and the customer file. Each fixture gets a fresh program, so records from one cannot
// become duplicates in the next.
TEST_P(ImportTest, EveryFixtureStoresTheRowsItShows) {
  const std::string program = GetParam();
  const std::vector<std::string> keys = ImportColumnKeys(program);
  for (const Fixture& fixture : AllFixtures()) {
    if (fixture.large && program != "server") continue;
    SCOPED_TRACE(fixture.path);
    Client client(program);
    const fs::path path = fs::path(FIXTURES_DIR) / fixture.path;
    // Only the last ending is cut: csv/a.b.csv pairs with csv/a.b.expected.json.
    std::string stem = path.string().substr(0, path.string().rfind('.'));
    boost::json::value expected = boost::json::parse(ReadFile(stem + ".expected.json"));
    // Pairs of row and column, both from 0 with the header as row 0, whose text is not compared at
    // the end.
    std::set<std::pair<std::size_t, std::size_t>> ambiguous;
    if (fs::exists(stem + ".ambiguous.json")) {
      const boost::json::value cells = boost::json::parse(ReadFile(stem + ".ambiguous.json"));
      for (const auto& cell : cells.as_array()) {
        ambiguous.insert({static_cast<std::size_t>(cell.as_array()[0].as_int64()),
                          static_cast<std::size_t>(cell.as_array()[1].as_int64())});
      }
    }

    // An object describes a refusal; an array holds the rows, header first.
    if (expected.is_object()) {
      // The refusal's message, or one of the others also right for this file.
      HttpResponse reply = Upload(client, path.filename().string(), ReadFile(path));
      std::string message(expected.at("error").as_string());
      if (const boost::json::value* also = expected.as_object().if_contains("also")) {
        for (const auto& other : also->as_array()) {
          // Error bodies end in a line break, hence the one added. If no alternative matches, the
          // main message stays and the check below fails against it.
          if (reply.body == std::string(other.as_string()) + "\n") message = other.as_string();
        }
      }
      ExpectErrorReply(reply, 400, message);
      // A refused upload must not create the customer file.
      EXPECT_FALSE(fs::exists(client.DataFile()));
      continue;
    }

    // What the import must store: every data row of two texts or more whose duplicate key was not
    // seen before (the description, or all nine texts in server-basic).
    std::vector<std::pair<std::size_t, std::vector<std::string>>> stored_rows;
    std::set<std::string> seen;
    int duplicates = 0;
    const auto& rows = expected.as_array();
    // Starts at 1 because row 0 is the header.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto& row = rows[i].as_array();
      // A row with fewer than two texts counts neither as imported nor as a duplicate.
      if (row.size() < 2) continue;
      // Short rows are filled up with empty texts and columns past the ninth are dropped, so a row
      // of two texts is expected to store seven empty ones.
      std::vector<std::string> texts(9);
      for (std::size_t c = 0; c < row.size() && c < 9; ++c) texts[c] = row[c].as_string().c_str();
      std::string key;
      if (program == "server-basic") {
        // The length in front keeps different rows apart: "ab","c" gives 2:ab1:c while "a","bc"
        // gives 1:a2:bc. Plain joining would make both abc.
        for (const auto& t : texts) key += std::to_string(t.size()) + ":" + t;
      } else {
        // The description is text 2 in server but text 3 in server-login. A row too short to reach
        // it has an empty key, so the second such row counts as a duplicate of the first.
        key = texts[std::find(keys.begin(), keys.end(), "description") - keys.begin()];
      }
      if (!seen.insert(key).second) {
        ++duplicates;
        continue;
      }
      // The row number is kept because skipped rows make it differ from the record's position, and
      // the ambiguous cells are looked up by row number.
      stored_rows.push_back({i, texts});
    }

    // The store is read for data rows only: a file without any imports nothing even when the
    // customer file cannot be read, and leaves that file as it was.
    const bool no_data_rows = stored_rows.empty() && duplicates == 0;
    const std::string unreadable_store = "not a customer list";
    if (no_data_rows) WriteFile(client.DataFile(), unreadable_store);
    HttpResponse reply = Upload(client, path.filename().string(), ReadFile(path));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "{\"duplicateCount\":" + std::to_string(duplicates) +
                              ",\"importedCount\":" + std::to_string(stored_rows.size()) +
                              ",\"message\":\"Customers imported successfully\"}\n");

    boost::json::array records;
    // With nothing to store the file is not parsed as JSON; records stays empty and the size check
    // compares 0 with 0.
    if (!stored_rows.empty()) {
      boost::json::value file = boost::json::parse(ReadFile(client.DataFile()));
      ASSERT_TRUE(file.is_array()) << ReadFile(client.DataFile()).substr(0, 200);
      records = file.as_array();
    }
    if (no_data_rows) {
      EXPECT_EQ(ReadFile(client.DataFile()), unreadable_store);
    }
    // Must be fatal: the loop pairs records with expected rows by position, which also requires
    // them to be stored in upload order.
    ASSERT_EQ(records.size(), stored_rows.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
      const auto& [row_index, texts] = stored_rows[r];
      for (std::size_t c = 0; c < 9; ++c) {
        if (ambiguous.count({row_index, c})) continue;
        EXPECT_EQ(records[r].at(keys[c]).as_string(), texts[c])
            << "row " << row_index << " column " << c;
      }
    }
  }
}

TEST_P(ImportTest, FormFailures) {
  Client client(GetParam());
  ExpectErrorReply(
      client.Call("POST", "/api/customers/import", "{}", {{"Content-Type", "application/json"}}),
      400, "Unable to parse form");
  // A well-formed form whose only part is an ordinary field, so parsing succeeds and finding the
  // file fails.
  ExpectErrorReply(
      client.Call("POST", "/api/customers/import",
                  "--b\r\n"
                  "Content-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--b--\r\n",
                  {{"Content-Type", "multipart/form-data; boundary=b"}}),
      400, "Unable to get file");
  // CSV text under an .xlsx name is refused: the name, not the content, selects the workbook
  // reader. A .txt name, next, is read as CSV.
  ExpectErrorReply(Upload(client, "sheet.xlsx", "name,version\nA,1\n"), 400,
                   "Unable to open Excel file");
  HttpResponse reply = Upload(client, "list.txt", "name,version,description\nA,1,d\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"duplicateCount\":0,\"importedCount\":1,\"message\":\"Customers imported "
            "successfully\"}\n");
  // The same upload again matches the stored record. In server-login the third column is the
  // version, so it is the empty description that matches.
  EXPECT_EQ(Upload(client, "list.txt", "name,version,description\nA,1,d\n").body,
            "{\"duplicateCount\":1,\"importedCount\":0,\"message\":\"Customers imported "
            "successfully\"}\n");
}

TEST_P(ImportTest, RowsRepeatedInTheUploadOrTheStoreAreDuplicates) {
  const std::string program = GetParam();
  Client client(program);
  // Puts a record in the store, so that the c row of the next upload repeats something saved
  // earlier rather than a row beside it.
  ASSERT_EQ(Upload(client, "first.csv", "h,h,h,h,h,h,h,h,h\nc,c,c,c,c,c,c,c,c\n").status, 200);
  // "b" differs from "a" in its name only: the same customer unless all nine texts count.
  HttpResponse reply = Upload(client, "list.csv",
                              "h,h,h,h,h,h,h,h,h\na,a,a,a,a,a,a,a,a\na,a,a,a,a,a,a,a,a\n"
                              "b,a,a,a,a,a,a,a,a\nc,c,c,c,c,c,c,c,c\na,a,a,a,a,a,a,a,a\n");
  // The five rows are a, a, b, c, a. By description only the first a is new, since b shares it: 1
  // imported, 4 duplicates. By all nine texts b is new as well: 2 imported, 3 duplicates.
  const bool all_nine = program == "server-basic";
  EXPECT_EQ(reply.body, std::string("{\"duplicateCount\":") + (all_nine ? "3" : "4") +
                            ",\"importedCount\":" + (all_nine ? "2" : "1") +
                            ",\"message\":\"Customers imported successfully\"}\n");
  std::vector<std::string> names;
  const boost::json::value records = boost::json::parse(ReadFile(client.DataFile()));
  for (const auto& record : records.as_array()) {
    names.emplace_back(record.at("customerName").as_string());
  }
  // c leads because it was stored by the earlier upload; new records follow in upload order.
  const std::vector<std::string> stored =
      all_nine ? std::vector<std::string>{"c", "a", "b"} : std::vector<std::string>{"c", "a"};
  EXPECT_EQ(names, stored);
}

TEST_P(ImportTest, ChineseLocaleCsvIsConvertedFromGB18030) {
  Client client(GetParam());
  // "客户,版本\n北京,1\n" as GBK bytes.
  const std::string gbk = "\xBF\xCD\xBB\xA7,\xB0\xE6\xB1\xBE\n\xB1\xB1\xBE\xA9,1\n";
  ASSERT_EQ(Upload(client, "gbk.csv", gbk).status, 200);
  // Record 0 is the second line of the upload, as the header is not stored. The first column is
  // customerName in all three programs, so one key serves each.
  EXPECT_EQ(
      boost::json::parse(ReadFile(client.DataFile())).as_array()[0].at("customerName").as_string(),
      "北京");
}

}  // namespace
}  // namespace customer_api
