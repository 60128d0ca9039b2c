/*
 * Registers a small record type and drives it through the routes its registration adds, calling
 * the router directly without a network connection. The fixture moves into a temporary folder
 * before it opens the service, because data files are found relative to the working directory. One
 * test follows a single record from creation to deletion, checking both replies and the data file;
 * the other checks the description the service writes of itself.
 */
#include "cmd/server/record_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/web/server.h"

namespace server {
namespace {

// A record type of plain members, with an extension, registered as a new type would be.
struct Note {
  std::string ID;
  clock_time::Time CreatedAt;
  std::string Title;
  std::string Body;
  // An extension: while it is empty, neither the data file nor a reply mentions it.
  std::string Tag;
};
// An unset optional stands for a member the request did not name, so a PUT of the tag alone leaves
// title and body as they were.
struct NoteChange {
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  std::optional<std::string> Tag;
};
// A null change pointer marks a member that requests cannot set, here id and createdAt.
constexpr auto kNoteMembers = std::to_array<models::Member<Note, NoteChange>>({
    {"id", &Note::ID, nullptr, {}},
    {"createdAt", &Note::CreatedAt, nullptr, {.chinese = "创建时间", .english = "Created"}},
    {"title", &Note::Title, &NoteChange::Title, {.chinese = "标题", .english = "Title"}},
    {"body", &Note::Body, &NoteChange::Body, {.english = "Body", .multiline = true}},
    {"tag", &Note::Tag, &NoteChange::Tag, {.origin = models::Origin::kExtension}},
});
// Described takes this object by reference as a template argument, so it must have static storage,
// which a constant at namespace scope has.
constexpr models::RecordType<Note, NoteChange, kNoteMembers.size()> kNoteType = {
    .name = "notes",
    .list_key = "notes",
    .not_found = "Note not found",
    .chinese = "笔记",
    .english = "Notes",
    .members = kNoteMembers};

struct Reply {
  int status;
  std::string body;
};

// A working folder of its own, left as it was.
class RecordTypeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running at the same time out of each other's
    // files.
    folder_ =
        std::filesystem::temp_directory_path() / ("record-type-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    previous_ = std::filesystem::current_path();
    // Must come before the service is opened, or its store would use "./data" in the folder the
    // test was started from.
    std::filesystem::current_path(folder_);
    service_ = Described<kNoteType>().open(context_);
    service_->AddRoutes(mux_);
  }
  void TearDown() override {
    // The service goes first, so that its store is closed before the folder is deleted. From here
    // on mux_ holds routes to a destroyed handler and must not be called.
    service_.reset();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

  // Routes one request in memory and joins the pieces of the reply's body. Path and target are the
  // same, so no query is sent.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    r.body = web::MemoryBody(body);
    web::ResponseWriter w;
    mux_.Route(w, r);
    Reply reply{w.status(), ""};
    // Pieces that come from an open file are skipped; only bytes held in memory reach reply.body.
    w.ForEachBodyPiece([&](std::string_view bytes) { reply.body += bytes; },
                       [](const web::OpenFile&, std::uint64_t, std::uint64_t) {});
    return reply;
  }

  // Reads the whole file from the current folder; a missing file gives an empty string.
  static std::string DataFile() {
    std::ifstream in("data/notes.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  OpenContext context_{.edition = models::Edition::kServerBasic, .imports_folder = "data/imports"};
  web::PathRouter mux_;
  std::unique_ptr<RecordService> service_;
  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

// Create, read, change and delete through the routes the registration adds; the extension is in
// the file and the replies only once it is set.
TEST_F(RecordTypeTest, OneRegistrationServesTheWholeApi) {
  // The "x" sent as id is ignored: the reply must carry a generated id of 32 hexadecimal digits.
  const Reply created = Call("POST", "/api/notes", R"({"title":"T","body":"B","id":"x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      created.body, m,
      std::regex(R"re(\{"id":"([0-9a-f]{32})","createdAt":"[^"]+","title":"T","body":"B"\}
)re")))
      << created.body;
  const std::string id = m[1];
  EXPECT_EQ(DataFile().find("tag"), std::string::npos) << DataFile();

  EXPECT_EQ(Call("PUT", "/api/notes/" + id, R"({"tag":"t"})").status, 200);
  const Reply read = Call("GET", "/api/notes/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(read.body.ends_with(R"("title":"T","body":"B","tag":"t"})"
                                  "\n"))
      << read.body;
  // The file has a space after the colon, unlike the replies, so the two need different search
  // texts.
  EXPECT_NE(DataFile().find(R"("tag": "t")"), std::string::npos) << DataFile();

  // With no paging parameters the first page of 10 is returned, and one record makes one page.
  const Reply page = Call("GET", "/api/notes");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.starts_with(R"({"notes":[{"id":")")) << page.body;
  EXPECT_TRUE(page.body.ends_with(R"(],"page":1,"pageSize":10,"total":1,"totalPages":1})"
                                  "\n"))
      << page.body;

  // A number for a text member is refused with 400.
  const Reply bad = Call("PUT", "/api/notes/" + id, R"({"title":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid request body\n");
  EXPECT_EQ(Call("GET", "/api/notes/nobody").body, "Note not found\n");
  // The collection answers an unknown method with 405; the same method on a record's path would
  // get 404.
  EXPECT_EQ(Call("PATCH", "/api/notes").status, 405);

  EXPECT_EQ(Call("DELETE", "/api/notes/" + id).status, 200);
  // With no records left totalPages drops to 0, while page stays 1.
  EXPECT_EQ(Call("GET", "/api/notes").body,
            R"({"notes":[],"page":1,"pageSize":10,"total":0,"totalPages":0})"
            "\n");
}

TEST_F(RecordTypeTest, DescribesItselfToTheScreen) {
  std::string text;
  json::Writer writer(text);
  service_->Describe(writer);
  EXPECT_TRUE(text.starts_with(R"({"name":"notes","listKey":"notes",)"
                               R"("labels":{"zh-CN":"笔记","en":"Notes"},)"
                               R"("members":[{"key":"id","kind":"text",)"))
      << text;
  // Missing labels are written as empty strings, not left out. The tag is changeable because its
  // entry points at a member of NoteChange.
  EXPECT_NE(text.find(R"({"key":"tag","kind":"text","labels":{"zh-CN":"","en":""},)"
                      R"("origin":"extension","changeable":true,)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace server
