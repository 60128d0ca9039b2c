// The import with choices through each program: the preview, the import with options, its report
// and its undo; and the plain import of files in charsets other than UTF-8 and GB18030.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "tests/api_client.h"

namespace customer_api {
namespace {

// A form with the file under "file" and, when given, options under "options".
HttpResponse Send(const Client& client, const std::string& target, const std::string& filename,
                  const std::string& content, const std::string* options = nullptr) {
  // The header carries the boundary as it is. In the body each delimiter adds two dashes in front,
  // and the last one two more at the end.
  const std::string boundary = "----choices-boundary-7c1";
  std::string body;
  // The options part goes before the file. With a null pointer it is left out altogether, which is
  // a different case from sending empty options.
  if (options != nullptr) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"options\"\r\n\r\n" +
            *options + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
          boundary + "--\r\n";
  return client.Call("POST", target, body,
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

// Keeps the order of the data file, and the tests address records by position. Before the first
// record is stored there may be no file, which counts as no records.
boost::json::array StoredRecords(const Client& client) {
  if (!fs::exists(client.DataFile())) return {};
  return boost::json::parse(ReadFile(client.DataFile())).as_array();
}

// A lead list laid out as the screen lists customers, under a title line, with new leads that
// have no description (which the edition's rule of server and server-login takes for repeats).
const std::string kLeads =
    "客户线索 2024-06,,,\r\n"
    "客户名称,意向产品,版本,问题描述,\r\n"
    "北京甲公司,CRM,2.0,,\r\n"
    "上海乙公司,ERP,1.1,,\r\n"
    "北京甲公司,OA,3.0,,\r\n"
    "=HYPERLINK(\"x\"),CRM,1.0,,\r\n"
    "\"bad\"quote,CRM,1.0,,\r\n";

class ImportChoicesTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, ImportChoicesTest,
                         ::testing::Values("server", "server-login", "server-basic"),
                         testing_support::ProgramTestName());

TEST_P(ImportChoicesTest, PreviewTellsWhatAnImportWouldDoAndStoresNothing) {
  const std::string program = GetParam();
  Client client(program);
  // Under this rule the customer name alone decides. 北京甲公司 appears with CRM and again with OA, and
  // the second counts as a repeat although the product differs.
  const std::string options = R"({"duplicateRule":"name"})";
  HttpResponse reply = Send(client, "/api/customers/import/preview", "leads.csv", kLeads, &options);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  const boost::json::object preview = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(preview.at("charset").at("name"), "UTF-8");
  EXPECT_EQ(preview.at("charset").at("certainty"), "certain");
  EXPECT_EQ(preview.at("separator"), ",");
  // Rows are numbered by their place in the file, from 1. The title is row 1 and the header row 2,
  // so the data starts at row 3.
  EXPECT_EQ(preview.at("headerRow"), 2);
  const boost::json::array& columns = preview.at("columns").as_array();
  // The header line ends in a comma, which makes a fifth, empty cell. That cell is not reported as
  // a column.
  ASSERT_EQ(columns.size(), 4u);
  const char* fields[] = {"customerName", "intendedProduct", "version", "description"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(columns[i].at("field"), fields[i]);
    EXPECT_EQ(columns[i].at("match"), "header");
  }
  EXPECT_EQ(preview.at("sample").as_array()[0].at("fields").at("intendedProduct"), "CRM");
  const boost::json::array& rows = preview.at("rows").as_array();
  // Index i here is file row i + 3, so rows[2] is row 5 and rows[4] is row 7.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].at("fate"), "stored");
  EXPECT_EQ(rows[2].at("fate"), "duplicate");
  EXPECT_EQ(rows[2].at("duplicateOfRow"), 3);
  EXPECT_EQ(rows[4].at("fate"), "unreadable");
  EXPECT_EQ(rows[4].at("line"), 7);
  // In "bad"quote the closing quote is the fifth character, so the first one that may not follow
  // it, the q, is in column 6.
  EXPECT_EQ(rows[4].at("column"), 6);
  const boost::json::object& counts = preview.at("counts").as_object();
  // Each of the five rows has one fate: 3, 4 and 6 stored, 5 a duplicate, 7 unreadable. Row 4 is
  // stored only because this program holds no customer yet.
  EXPECT_EQ(counts.at("stored"), 3);
  EXPECT_EQ(counts.at("duplicate"), 1);
  EXPECT_EQ(counts.at("unreadable"), 1);
  // Neither the data file nor the folder of import logs may appear, since a preview leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(client.DataFile()));
  EXPECT_FALSE(fs::exists(fs::path(client.program().workdir()) / "data" / "imports"));

  // Faults in the options are told in words; a preview without options detects everything.
  const std::string bad = R"({"mapping":["nickname"]})";
  // The message names the option at fault and the value it was given.
  ExpectErrorReply(Send(client, "/api/customers/import/preview", "leads.csv", kLeads, &bad), 400,
                   "Invalid import options: mapping: \"nickname\" is not a customer field");
  EXPECT_EQ(Send(client, "/api/customers/import/preview", "leads.csv", kLeads).status, 200);
  if (program != "server-basic") {
    // Sent through the program itself and not the client, so without a token. The request has no
    // form either, and 401 shows that the token is checked first.
    HttpResponse anonymous = client.program().Request("POST", "/api/customers/import/preview");
    EXPECT_EQ(anonymous.status, 401);
  }
}

TEST_P(ImportChoicesTest, ImportWithOptionsThenReportAndUndo) {
  const std::string program = GetParam();
  Client client(program);
  // A record the import will repeat by name, stored first.
  ASSERT_EQ(client.Call("POST", "/api/customers", R"({"customerName":"上海乙公司"})").status, 201);
  // Read before the import, because the report must name this record as the one that row 4
  // repeats.
  const std::string stored_id = std::string(StoredRecords(client)[0].at("id").as_string());
  // "force" takes file row numbers. Row 5 repeats the name in row 3 and is stored all the same.
  const std::string options = R"({"duplicateRule":"name","force":[5]})";
  HttpResponse reply = Send(client, "/api/customers/import", "leads.csv", kLeads, &options);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const boost::json::object result = boost::json::parse(reply.body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : result) keys.emplace_back(member.key());
  // Comparing the list of keys fixes their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"duplicateCount", "importedCount", "message",
                                            "importId", "skipped"}));
  EXPECT_EQ(result.at("importedCount"), 3);  // rows 3, 5 (forced) and 6
  // Only row 4 is left as a duplicate, because of the customer stored beforehand; the forced row 5
  // no longer counts as one.
  EXPECT_EQ(result.at("duplicateCount"), 1);
  EXPECT_EQ(result.at("skipped").at("unreadable"), 1);
  const std::string import_id(result.at("importId").as_string());

  boost::json::array records = StoredRecords(client);
  // The earlier customer plus three imported ones, added behind it in file order: index 1 is row
  // 3, index 2 is row 5, index 3 is row 6.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].at("customerName"), "北京甲公司");
  EXPECT_EQ(records[1].at("intendedProduct"), "CRM");
  EXPECT_EQ(records[1].at("version"), "2.0");
  EXPECT_EQ(records[2].at("intendedProduct"), "OA");
  const fs::path log =
      fs::path(client.program().workdir()) / "data" / "imports" / (import_id + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  HttpResponse report = client.Call("GET", "/api/imports/" + import_id + "/report.csv");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.Header("Content-Type"), "text/csv; charset=utf-8");
  const std::string header =
      "\xEF\xBB\xBF\"row\",\"fate\",\"detail\",\"customerName\",\"intendedProduct\",\"version\","
      "\"description\",\"solution\",\"type\",\"module\",\"statusProgress\",\"reporter\"\r\n";
  // Only rows that were not stored are reported. Row 7 could not be split into fields, so its nine
  // field cells are empty. Quotes are doubled inside a quoted cell, so the two in the message
  // appear as four.
  EXPECT_EQ(report.body,
            header + "\"4\",\"duplicate\",\"the same customer as the stored record " + stored_id +
                "\",\"上海乙公司\",\"ERP\",\"1.1\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
                "\"7\",\"unreadable\",\"line 7, column 6: text after the closing quote of a "
                "quoted field (a quote inside a quoted field is written twice: \"\"\"\")\","
                "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n");

  HttpResponse chinese = client.Call("GET", "/api/imports/" + import_id + "/report.csv?lang=zh-CN");
  ASSERT_EQ(chinese.status, 200);
  // The language changes the headings, the fates and the words around the reason, while the
  // parser's own explanation stays in English. Row numbers and customer data are the same in both
  // reports.
  EXPECT_EQ(chinese.body,
            "\xEF\xBB\xBF\"行\",\"结果\",\"原因\",\"客户名称\",\"意向产品\",\"版本\",\"问题描述\","
            "\"解决方案\",\"类型\",\"模块\",\"状态进度\",\"报告人\"\r\n"
            "\"4\",\"重复\",\"与已有客户 " +
                stored_id +
                " 重复\",\"上海乙公司\",\"ERP\",\"1.1\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
                "\"7\",\"无法读取\",\"第 7 行第 6 列：text after the closing quote of a "
                "quoted field (a quote inside a quoted field is written twice: \"\"\"\")\","
                "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n");

  // One stored record changed since: the undo keeps it and removes the other two.
  const std::string changed_id(records[2].at("id").as_string());
  ASSERT_EQ(client.Call("PUT", "/api/customers/" + changed_id, R"({"reporter":"me"})").status, 200);
  // Of the three imported records, the one from row 5 was edited, so it is kept and the other two
  // are removed. The customer stored before the import is in none of the counts.
  HttpResponse undo = client.Call("POST", "/api/imports/" + import_id + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.body, "{\"removed\":2,\"kept\":1,\"gone\":0}\n");
  records = StoredRecords(client);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("id").as_string(), stored_id);
  EXPECT_EQ(records[1].at("id").as_string(), changed_id);
  // Repeating the undo is no error. The two records removed before now count as gone, and the
  // edited one is kept again.
  EXPECT_EQ(client.Call("POST", "/api/imports/" + import_id + "/undo").body,
            "{\"removed\":0,\"kept\":1,\"gone\":2}\n");

  // An identifier of the right form that names no import and a word that is no identifier at all
  // get the same answer.
  ExpectErrorReply(client.Call("GET", "/api/imports/0123456789abcdef0123456789abcdef/report.csv"),
                   404, "Import not found");
  ExpectErrorReply(client.Call("GET", "/api/imports/customers/report.csv"), 404,
                   "Import not found");
  // The undo address exists but takes only a changing request, so GET is refused with 405 and not
  // 404.
  EXPECT_EQ(client.Call("GET", "/api/imports/" + import_id + "/undo").status, 405);
  if (program != "server-basic") {
    // The report holds customer data, so where tokens are checked a request without one gets 401.
    EXPECT_EQ(client.program().Request("GET", "/api/imports/" + import_id + "/report.csv").status,
              401);
  }
}

// The plain import reads files of other charsets right; UTF-8 and GB18030 stay as they were.
TEST_P(ImportChoicesTest, PlainImportDecodesOtherCharsets) {
  Client client(GetParam());
  // Each file's rows differ from the others' in every column, so none repeats another.
  static constexpr char kUtf16[] = "\xFF\xFEn\0,\0x\0,\0y\0,\0z\0\n\0a\0,\0b\0,\0c\0,\0d\0\n\0";
  // Each pair is a file's bytes and the first customer name expected from it. The UTF-16 text has
  // a zero byte in each character after the mark, so it is built with an explicit length; the
  // minus 1 drops the literal's own terminator.
  const std::pair<std::string, std::string> files[] = {
      {"name,x,y,z\n\xD5"
       "akman,Transfer\xEAncia,d1,e1\n",
       "Õakman"},  // cp1252
      {"name,x,y,z\n\xAB\xC8\xA4\xE1\xA6\x57\xBA\xD9,\xB7\x4E\xA6\x56\xB2\xA3\xAB\x7E,d2,e2\n"
       "\xA4\xE5\xA4\x73\xB0\xCF,\xB3\x6E\xC5\xE9,d3,e3\n",
       "客戶名稱"},                                   // Big5
      {std::string(kUtf16, sizeof kUtf16 - 1), "a"},  // UTF-16LE
  };
  for (const auto& [content, name] : files) {
    // The files go through one loop, so the name in the trace tells which charset failed.
    SCOPED_TRACE(name);
    const std::size_t before = StoredRecords(client).size();
    HttpResponse reply = Upload(client, "list.csv", content);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const boost::json::array records = StoredRecords(client);
    // The files hold different numbers of rows, so only growth is required. The old count is then
    // the index of the first new record, which must carry the correctly decoded name.
    ASSERT_GT(records.size(), before);
    EXPECT_EQ(records[before].at("customerName").as_string(), name);
  }
}

}  // namespace
}  // namespace customer_api
