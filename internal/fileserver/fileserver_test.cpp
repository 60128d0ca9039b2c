/*
 * Checks the file handlers against a real temporary folder, mostly without a network: a test
 * writes files, builds a request by hand, runs a handler on it and compares the status, headers
 * and body it collected. The fixture gives a test its own tree and stamps what it writes with one
 * fixed time, so that dates in replies can be compared as literal text. File segments of a
 * response are read back through their descriptor and counted, which shows both what was sent and
 * how. The last test starts a server, because which thread answers a request cannot be seen by
 * calling a handler directly.
 */
#include "internal/fileserver/fileserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/locking/mutex.h"
#include "internal/web/http_date.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every file of the tree carries this modification time; the fraction must not disturb the
// whole-second comparisons of conditional requests.
constexpr web::Instant kModified{1700000000, 500000000};
// kModified as an HTTP date: the half second is cut off, not rounded up to 22:13:21.
const std::string kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second is the smallest step an HTTP date can express, so a comparison that is off by one
// shows up with this value.
const std::string kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
// Sixteen bytes, the byte at offset n being the hex digit n, so a range's expected body can be
// read off its bounds: bytes 10-12 are "abc".
const std::string kDigits = "0123456789abcdef";

// A response flattened into values of its own, for comparing after its writer is gone.
// file_segments counts the body pieces that were given as part of a file rather than as bytes in
// memory.
struct Reply {
  int status = 0;
  web::Header header;
  std::string body;
  std::size_t file_segments = 0;
};

// Joins memory pieces and file segments into one body in the order they are visited, so a test
// compares whole bodies without caring how they were cut up.
Reply Collect(const web::ResponseWriter& w) {
  Reply reply;
  reply.status = w.status();
  reply.header = w.sent_header();
  w.ForEachBodyPiece([&](std::string_view bytes) { reply.body += bytes; },
                     [&](const web::OpenFile& file, std::uint64_t offset, std::uint64_t length) {
                       ++reply.file_segments;
                       std::string bytes(length, '\0');
                       // pread takes the offset as an argument and leaves the descriptor's own
                       // position alone, so segments of one file can be read in whatever order
                       // they come. A file shorter than its segment fails the check below.
                       ssize_t got = ::pread(file.fd(), bytes.data(), bytes.size(),
                                             static_cast<off_t>(offset));
                       EXPECT_EQ(got, static_cast<ssize_t>(length));
                       reply.body += bytes;
                     });
  return reply;
}

// The path is taken as already decoded and is not unescaped here; raw_path stays unset, and a test
// that needs one sets it afterwards. The target is put together from the path and the query, with
// "?" left out when the query is empty.
web::Request MakeRequest(std::string method, std::string path,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string raw_query = "") {
  web::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(raw_query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  for (const auto& [name, value] : headers) r.header.Add(name, value);
  return r;
}

// Runs the handler on the calling thread with a fresh writer, and collects the reply before that
// writer goes out of scope.
Reply Call(const web::Handler& handler, const web::Request& r) {
  web::ResponseWriter w;
  handler(w, r);
  return Collect(w);
}

// A front-end folder in a temporary place, with files and folders beside it that requests must
// never reach.
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "fileserver_test.XXXXXX";
    // mkdtemp replaces the six X in the buffer it is given, so pattern holds the real folder name
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ + "/frontend";
    fs::create_directory(root_);
    static_files_ = StripPrefix("/static/", FileServer(root_));
    // The lambda reads root_ through this at every call, so the handler must not be used after the
    // fixture is gone. The request path plays no part in choosing the file.
    index_page_ = [this](web::ResponseWriter& w, const web::Request& r) {
      ServeFile(w, r, root_ + "/index.html");
    };
  }

  // remove_all deletes a symbolic link itself and not what it points to, so the links some tests
  // create need no special care.
  void TearDown() override { fs::remove_all(base_); }

  // The path is relative to base_, not to the served root: "frontend/x" lands inside the root,
  // plain "x" beside it, out of bounds for requests.
  void Write(const std::string& relative, const std::string& content) {
    std::string path = base_ + "/" + relative;
    // The temporary stream is flushed and closed at the end of this statement. It has to be,
    // because a write after Touch would replace the fixed modification time.
    std::ofstream(path, std::ios::binary) << content;
    Touch(relative);
  }

  // Missing parents are created too, but only the last folder gets the fixed time. Adding an entry
  // to it later moves its time on again.
  void Folder(const std::string& relative) {
    fs::create_directories(base_ + "/" + relative);
    Touch(relative);
  }

  // Sets the access time and the modification time, in that order, to kModified. With
  // AT_SYMLINK_NOFOLLOW a link is stamped itself instead of its target.
  void Touch(const std::string& relative) {
    timespec times[2] = {{kModified.seconds, kModified.nanos},
                         {kModified.seconds, kModified.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/" + relative).c_str(), times, AT_SYMLINK_NOFOLLOW),
              0);
  }

  // The path must include "/static/": the handler strips it before the file server sees the rest,
  // and answers 404 without it.
  Reply Static(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& raw_query = "") {
    return Call(static_files_, MakeRequest(method, path, headers, raw_query));
  }

  // base_ is the temporary folder and root_ the "frontend" folder within it. Both are set by
  // SetUp, before the handlers that depend on them.
  std::string base_;
  std::string root_;
  web::Handler static_files_;
  web::Handler index_page_;
};

// A known extension decides the type whatever the content: page.html holds plain words and is
// still HTML, and case does not matter. The names without an extension, and picture.bin and
// notes.md, get their type from their first bytes.
TEST_F(FileServerTest, ServesFileWithTypeFromExtensionOrContent) {
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  // The s suffix keeps the zero bytes in the content. Without it the string would end at the first
  // one, leaving 8 bytes of the picture and none of the blob.
  const std::vector<Case> cases = {
      {"app.js", "let x = 1;\n", "text/javascript; charset=utf-8"},
      {"style.css", "body {}\n", "text/css; charset=utf-8"},
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"SHOUT.HTML", "plain words", "text/html; charset=utf-8"},
      {"data.json", "{}", "application/json"},
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"font.woff2", "wOF2", "font/woff2"},
      {"page", "<!DOCTYPE html><p>hi</p>", "text/html; charset=utf-8"},
      {"picture.bin", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"notes.md", "just words\n", "text/plain; charset=utf-8"},
      {"blob", "\0\1\2\3"s, "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Write("frontend/" + c.name, c.content);
    Reply reply = Static("GET", "/static/" + c.name);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.header.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.content.size())) << c.name;
    EXPECT_EQ(reply.header.Get("Last-Modified"), kModifiedText) << c.name;
    EXPECT_EQ(reply.header.Get("Accept-Ranges"), "bytes") << c.name;
    EXPECT_EQ(reply.body, c.content) << c.name;
  }
}

// The single file segment is the point here: 3 MiB go out as one reference to the file instead of
// passing through memory. The lower-case "get" shows that an unusual method is served like the
// others.
TEST_F(FileServerTest, SendsFileBytesFromTheKernelAndServesEveryMethod) {
  std::string large(3 << 20, 'x');
  Write("frontend/large.txt", large);
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    Reply reply = Static(method, "/static/large.txt");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.file_segments, 1u) << method;
    EXPECT_EQ(reply.body.size(), large.size()) << method;
  }
  // HEAD gets the same headers; the server leaves the body out.
  Reply head = Static("HEAD", "/static/large.txt");
  // The body is left unchecked for HEAD, since dropping it is the server's task and no server
  // takes part here.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(large.size()));
  EXPECT_EQ(head.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Locations are relative because the file server sees paths with "/static/" already stripped and
// could not name the full one. A browser resolves "css/" against /static/css to /static/css/, and
// "../digits.txt" against /static/digits.txt/ to /static/digits.txt.
TEST_F(FileServerTest, RedirectsToCanonicalPathsRelatively) {
  Folder("frontend/css");
  Write("frontend/digits.txt", kDigits);
  Write("frontend/index.html", "<p>home</p>");
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  // The folder css holds no index.html, yet asking for it redirects: that answer follows from the
  // path's ending alone, not from what is on disk.
  const std::vector<Case> cases = {
      {"/static/index.html", "", "./"},
      {"/static/css/index.html", "", "./"},
      {"/static/css", "", "css/"},
      {"/static/css", "v=1&w=2", "css/?v=1&w=2"},
      {"/static/digits.txt/", "", "../digits.txt"},
  };
  for (const Case& c : cases) {
    Reply reply = Static("GET", c.path, {}, c.query);
    EXPECT_EQ(reply.status, 301) << c.path;
    EXPECT_EQ(reply.header.Get("Location"), c.location) << c.path;
    EXPECT_FALSE(reply.header.Has("Content-Type")) << c.path;
    EXPECT_EQ(reply.body, "") << c.path;
  }
}

TEST_F(FileServerTest, ServesFolderIndexPage) {
  Folder("frontend/app");
  Write("frontend/app/index.html", "<p>app</p>");
  Reply reply = Static("GET", "/static/app/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8");
  // "<p>app</p>" is 10 bytes long: the length is that of the index page, served in place of the
  // folder without a redirect.
  EXPECT_EQ(reply.header.Get("Content-Length"), "10");
  EXPECT_EQ(reply.body, "<p>app</p>");
}

// Names are escaped in two ways: percent escapes in the href and HTML entities in the visible
// text. A bare "q?.txt" in an href would start a query at the "?", and a bare "c:d" would be read
// as a URL with scheme "c", hence the "./" in front. A folder gets a final "/", which spares the
// client a redirect.
TEST_F(FileServerTest, ListsFolderWithoutIndexSortedAndEscaped) {
  Write("frontend/b.txt", "b");
  Write("frontend/a&b.txt", "a");
  Write("frontend/c:d", "c");
  Write("frontend/q?.txt", "q");
  Write("frontend/<tag>", "t");
  Folder("frontend/x y");
  // Must come after the last file is created, because each new entry changes the folder's own
  // modification time, which the listing reports.
  Touch("frontend");
  Reply reply = Static("GET", "/static/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header.Get("Last-Modified"), kModifiedText);
  EXPECT_EQ(reply.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Ctag%3E\">&lt;tag&gt;</a>\n"
            "<a href=\"a&b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"q%3F.txt\">q?.txt</a>\n"
            "<a href=\"x%20y/\">x y/</a>\n"
            "</pre>\n");

  // A listing is built anew for a request, but it takes part in conditional requests through the
  // folder's modification time.
  Reply not_modified = Static("GET", "/static/", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(FileServerTest, ListsEmptyFolder) {
  Reply reply = Static("GET", "/static/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "</pre>\n");
}

// The files outside really exist, so a 404 means the handler refused to reach them. For
// /static/../secret.txt, stripping leaves "../secret.txt"; with "/" in front it is cleaned to
// "/secret.txt" and looked up inside the root, where there is no such file.
TEST_F(FileServerTest, NeverLeavesTheRoot) {
  Write("secret.txt", "secret");
  Folder("private");
  Write("private/key.txt", "key");
  Write("frontend/digits.txt", kDigits);
  // A relative link target counts from the folder that holds the link, so this names the real
  // secret.txt beside the root.
  fs::create_symlink("../secret.txt", root_ + "/link_out");
  fs::create_symlink(base_ + "/secret.txt", root_ + "/absolute_link_out");
  fs::create_symlink("../private", root_ + "/folder_out");
  fs::create_symlink("digits.txt", root_ + "/link_in");
  fs::create_symlink(root_ + "/digits.txt", root_ + "/absolute_link_in");

  // Decoded paths: "%2e%2e" and "%2f" arrive here as ".." and "/".
  for (const char* path :
       {"/static/../secret.txt", "/static/a/../../secret.txt", "/static/..//..//secret.txt",
        "/static/link_out", "/static/absolute_link_out", "/static/folder_out/key.txt",
        "/static/folder_out/"}) {
    Reply reply = Static("GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found\n") << path;
  }
  // A link is judged by where it leads, not by how it is written: an absolute target that ends
  // inside the root is served like a relative one.
  for (const char* path : {"/static/link_in", "/static/absolute_link_in"}) {
    Reply reply = Static("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, kDigits) << path;
  }
}

// The root is followed by its path, not by the folder first found there. A handler that held on to
// that folder would go on answering "old", as the renamed folder still contains the file.
TEST_F(FileServerTest, FollowsTheRootFolderWhenAnotherTakesItsPlace) {
  Write("frontend/app.js", "old");
  EXPECT_EQ(Static("GET", "/static/app.js").body, "old");
  fs::rename(root_, base_ + "/frontend.old");
  Folder("frontend");
  Write("frontend/app.js", "new");
  EXPECT_EQ(Static("GET", "/static/app.js").body, "new");
  // A root that has vanished altogether is answered as a missing file, not as a failure of the
  // server.
  fs::remove_all(root_);
  EXPECT_EQ(Static("GET", "/static/app.js").status, 404);
}

TEST_F(FileServerTest, AnswersOpenFailuresAsPlainTextErrors) {
  Write("frontend/digits.txt", kDigits);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A path that goes on beneath a plain file, digits.txt/inside, counts as missing. A name with a
  // zero byte cannot be passed to the kernel whole, since C strings end there; it answers 500 and
  // is not cut short to "bad".
  const std::vector<Case> cases = {
      {"/static/missing.png", 404, "404 page not found\n"},
      {"/static/nothing/here/", 404, "404 page not found\n"},
      {"/static/digits.txt/inside", 404, "404 page not found\n"},
      {"/static/bad\0name"s, 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Static("GET", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

// Runs action on a thread of its own without the capabilities that let root read and search
// every file, so that a test run as root (as in CI) sees file modes as any other user does.
// Capabilities belong to a thread: the test's own thread keeps its own.
template <typename Action>
void WithoutReadOverride(Action action) {
  std::thread worker([&] {
    // Process id 0 stands for the calling thread. Version 3 of the interface spreads the
    // capability bits over two 32-bit words, which is why data is an array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed ASSERT returns from this lambda alone: the action is then skipped, and the test
    // still counts as failed.
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit within it: CAP_DAC_READ_SEARCH is
      // number 2, so word 0 and mask 4. Clearing the effective bit is enough, as that is the set
      // the kernel checks on file access.
      data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    action();
  });
  // Joining before returning lets the action refer to local variables of the caller.
  worker.join();
}

TEST_F(FileServerTest, AnswersUnreadableFileWith403) {
  Write("frontend/locked.txt", "locked");
  // No permissions at all shut out even the owner. TearDown can still delete the file, as that
  // takes rights on the folder, not on the file.
  fs::permissions(root_ + "/locked.txt", fs::perms::none);
  // The request has to be made inside the lambda: the handler opens the file on the thread that
  // calls it, and only that thread has given up its capabilities.
  WithoutReadOverride([&] {
    ASSERT_LT(::open((root_ + "/locked.txt").c_str(), O_RDONLY | O_CLOEXEC), 0)
        << "the file must be unreadable for the test to mean anything";
    Reply reply = Static("GET", "/static/locked.txt");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "403 Forbidden\n");
  });
}

// The file's time lies half a second after kModifiedText. Equal dates must still count as
// unmodified, so the fraction has to be dropped before comparing: 1700000000.5 becomes 1700000000,
// giving 304 for If-Modified-Since and 200 for If-Unmodified-Since.
TEST_F(FileServerTest, HonoursConditionalRequests) {
  Write("frontend/digits.txt", kDigits);
  struct Case {
    std::string label;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // "*" matches any file that exists, so If-None-Match fails with it: 304 for GET, 412 for PUT.
  // With the tag "v1" the two headers part ways: If-None-Match lets the request through, while
  // If-Match refuses it. A date that cannot be parsed is ignored.
  const std::vector<Case> cases = {
      {"ModifiedSinceEqual", "GET", {{"If-Modified-Since", kModifiedText}}, 304},
      {"ModifiedSinceAsctime", "HEAD", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kSecondBefore}}, 200},
      {"ModifiedSinceOnPost", "POST", {{"If-Modified-Since", kModifiedText}}, 200},
      {"ModifiedSinceUnreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kSecondBefore}}, 412},
      {"UnmodifiedSinceEqual", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200},
      {"NoneMatchStar", "GET", {{"If-None-Match", "*"}}, 304},
      {"NoneMatchStarOnPut", "PUT", {{"If-None-Match", "*"}}, 412},
      // An entity tag list outranks the date, and no tag matches a reply without one.
      {"NoneMatchTagWithDate",
       "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kModifiedText}},
       200},
      {"MatchTag", "GET", {{"If-Match", "\"v1\""}}, 412},
      {"MatchGarbage", "GET", {{"If-Match", "v1"}}, 412},
      {"MatchStarOutranksDate",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}},
       200},
  };
  for (const Case& c : cases) {
    Reply reply = Static(c.method, "/static/digits.txt", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.label;
    // Last-Modified is expected on 304 and 412 as well as on 200.
    EXPECT_EQ(reply.header.Get("Last-Modified"), kModifiedText) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, kDigits) << c.label;
      continue;
    }
    // These replies carry no body, so the headers that would describe one must be absent too.
    EXPECT_EQ(reply.body, "") << c.label;
    EXPECT_FALSE(reply.header.Has("Content-Type")) << c.label;
    EXPECT_FALSE(reply.header.Has("Content-Length")) << c.label;
  }
}

TEST_F(FileServerTest, ServesSingleRanges) {
  Write("frontend/digits.txt", kDigits);
  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both bounds are inclusive: 0-4 is five bytes. "-3" counts from the end, 16 - 3 = 13, giving
  // 13-15. An end past the file is cut to 15, and "-99" to the whole file, still as 206. In
  // "20-,1-2" the first range starts past the end and is dropped, which leaves a plain single
  // range, not a multipart body. "0-9,5-15" adds up to 10 + 11 = 21 bytes, more than 16.
  const std::vector<Case> cases = {
      {"bytes=0-4", "", 206, "bytes 0-4/16", "01234"},
      {"bytes=-3", "", 206, "bytes 13-15/16", "def"},
      {"bytes=5-", "", 206, "bytes 5-15/16", "56789abcdef"},
      {"bytes=10-99", "", 206, "bytes 10-15/16", "abcdef"},
      {"bytes=-99", "", 206, "bytes 0-15/16", kDigits},
      {"bytes= 2-3 ,", "", 206, "bytes 2-3/16", "23"},
      {"bytes=20-,1-2", "", 206, "bytes 1-2/16", "12"},
      {"bytes=0-4", kModifiedText, 206, "bytes 0-4/16", "01234"},
      // An If-Range that does not fit the file asks for all of it.
      {"bytes=0-4", kSecondBefore, 200, "", kDigits},
      {"bytes=0-4", "\"v1\"", 200, "", kDigits},
      // Ranges adding up to more than the file are ignored.
      {"bytes=0-9,5-15", "", 200, "", kDigits},
      {"bytes=", "", 200, "", kDigits},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Range", c.range}};
    // An empty if_range in the table means that the header is not sent at all.
    if (!c.if_range.empty()) headers.emplace_back("If-Range", c.if_range);
    Reply reply = Static("GET", "/static/digits.txt", headers);
    std::string label = c.range + " / " + c.if_range;
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(reply.header.Get("Content-Range"), c.content_range) << label;
    EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.body.size())) << label;
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(reply.header.Get("Accept-Ranges"), "bytes") << label;
    EXPECT_EQ(reply.body, c.body) << label;
    EXPECT_EQ(reply.file_segments, 1u) << label;
  }
}

TEST_F(FileServerTest, RefusesRangesTheFileCannotSatisfy) {
  Write("frontend/digits.txt", kDigits);
  struct Case {
    std::string range;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=16-", "bytes */16", "invalid range: failed to overlap\n"},
      {"bytes=100-200,16-", "bytes */16", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */16", "invalid range: failed to overlap\n"},  // found by fuzzing
      {"bytes=5-2", "", "invalid range\n"},
      {"bytes=a-b", "", "invalid range\n"},
      {"bytes=--3", "", "invalid range\n"},
      {"bytes=4", "", "invalid range\n"},
      {"pages=0-1", "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Static("GET", "/static/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(reply.status, 416) << c.range;
    EXPECT_EQ(reply.header.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    // The body is now an error text and not the file, so the file's date and type must not
    // describe it.
    EXPECT_FALSE(reply.header.Has("Last-Modified")) << c.range;
    EXPECT_EQ(reply.body, c.body) << c.range;
  }

  // An empty file answers a range in full rather than refusing it.
  Write("frontend/empty.txt", "");
  // "bytes=0-" starts exactly at the end of an empty file, just as "bytes=16-" does for 16 bytes,
  // yet here the answer is 200 with nothing in it.
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    Reply empty = Static("GET", "/static/empty.txt", {{"Range", range}});
    EXPECT_EQ(empty.status, 200) << range;
    EXPECT_EQ(empty.header.Get("Content-Length"), "0") << range;
  }
}

TEST_F(FileServerTest, ServesSeveralRangesAsMultipart) {
  Write("frontend/digits.txt", kDigits);
  // Parts come back in the order asked for, not sorted by offset: "-2" means bytes 14-15 and stays
  // in the middle.
  Reply reply = Static("GET", "/static/digits.txt", {{"Range", "bytes=0-1,-2,4-5"}});
  ASSERT_EQ(reply.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string content_type = reply.header.Get("Content-Type");
  ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
  // The boundary differs from reply to reply, so the expected body has to be built from the one in
  // the header. Its 60 characters stay within the 70 that MIME allows.
  std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The line break after a part's bytes belongs to the delimiter that follows, so it is added
  // between parts below and is missing before the first one.
  auto part_head = [&](const std::string& range) {
    return "--" + boundary + "\r\nContent-Range: bytes " + range +
           "/16\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  };
  EXPECT_EQ(reply.body, part_head("0-1") + "01\r\n" + part_head("14-15") + "ef\r\n" +
                            part_head("4-5") + "45\r\n--" + boundary + "--\r\n");
  // The length covers the part heads and the closing boundary too, not just the six bytes taken
  // from the file.
  EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));
  // With several ranges the positions stand in the head of each part; a Content-Range for the
  // whole reply would claim a single range.
  EXPECT_FALSE(reply.header.Has("Content-Range"));
  EXPECT_EQ(reply.file_segments, 3u);

  Reply again = Static("GET", "/static/digits.txt", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_NE(again.header.Get("Content-Type"), content_type) << "boundaries must differ";
}

TEST_F(FileServerTest, AHundredRangesAreServedAndMoreGetTheWholeFile) {
  // Large enough that the number of ranges is the sole reason to ignore them: 100,000 ranges of
  // one byte end at offset 199,998, inside the file, and add up to half its size.
  const std::string content(200'000, 'x');
  Write("frontend/large.txt", content);
  // Asks for the even offsets, leaving a byte between neighbours so that no two ranges touch or
  // overlap: a count of 3 gives "bytes=0-0,2-2,4-4".
  auto one_byte_ranges = [](int count) {
    std::string header = "bytes=0-0";
    for (int i = 1; i < count; ++i)
      header += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return header;
  };
  Reply hundred = Static("GET", "/static/large.txt", {{"Range", one_byte_ranges(100)}});
  EXPECT_EQ(hundred.status, 206);
  EXPECT_EQ(hundred.file_segments, 100u);
  for (int count : {101, 100'000}) {
    Reply more = Static("GET", "/static/large.txt", {{"Range", one_byte_ranges(count)}});
    EXPECT_EQ(more.status, 200) << count;
    EXPECT_EQ(more.file_segments, 1u) << count;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 200,000-byte strings.
    EXPECT_TRUE(more.body == content) << count;
  }
}

TEST_F(FileServerTest, StripPrefixHandsOnAStrippedCopy) {
  web::Request seen;
  web::Handler strip =
      StripPrefix("/static/", [&](web::ResponseWriter&, const web::Request& r) { seen = r; });
  web::Request request = MakeRequest("GET", "/static/a b.js", {}, "x=1");
  // The prefix is cut from the raw path as text and the rest keeps its escapes: "%2E" is not
  // turned into ".".
  request.raw_path = "/static/a%20b%2Ejs";
  web::ResponseWriter w;
  strip(w, request);
  EXPECT_EQ(seen.path, "a b.js");
  EXPECT_EQ(seen.raw_path, "a%20b%2Ejs");
  EXPECT_EQ(seen.raw_query, "x=1");
  // The target still shows what the client asked for; stripping touches the path and the raw path.
  EXPECT_EQ(seen.target, "/static/a b.js?x=1");
  EXPECT_EQ(request.path, "/static/a b.js");

  // A prefix spelt with escapes in the raw path does not get stripped.
  web::Request escaped = MakeRequest("GET", "/static/app.js");
  // "%61" is an "a", so this raw path decodes to the same path, but its text does not begin with
  // the prefix. One of the two not getting shorter is enough for a 404.
  escaped.raw_path = "/st%61tic/app.js";
  for (const web::Request& r : {escaped, MakeRequest("GET", "/other/app.js")}) {
    // Emptied before each call, so that an empty path afterwards shows that the inner handler was
    // not run.
    seen = web::Request();
    web::ResponseWriter refused;
    strip(refused, r);
    Reply reply = Collect(refused);
    EXPECT_EQ(reply.status, 404) << r.path;
    EXPECT_EQ(reply.body, "404 page not found\n") << r.path;
    EXPECT_EQ(seen.path, "") << r.path;
  }
}

TEST_F(FileServerTest, ServeFileAnswersEveryPathWithTheIndexPage) {
  Write("frontend/index.html", "<p>home</p>");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    Reply reply = Call(index_page_, MakeRequest(method, "/customers/42"));
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(reply.header.Get("Last-Modified"), kModifiedText) << method;
    EXPECT_EQ(reply.body, "<p>home</p>") << method;
  }
  // In "<p>home</p>" the tag fills bytes 0-2, so bytes 3-6 are "home": ranges work on a named file
  // as they do in a tree.
  Reply ranged = Call(index_page_, MakeRequest("GET", "/", {{"Range", "bytes=3-6"}}));
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "home");
  Reply cached = Call(index_page_, MakeRequest("GET", "/", {{"If-Modified-Since", kModifiedText}}));
  EXPECT_EQ(cached.status, 304);
}

TEST_F(FileServerTest, ServeFileFollowsLinksOfTheNamedFile) {
  // The program names the file, so a link may lead anywhere, unlike paths that clients pick.
  Write("built.html", "<p>built</p>");
  fs::create_symlink("../built.html", root_ + "/index.html");
  Reply reply = Call(index_page_, MakeRequest("GET", "/"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<p>built</p>");
  // The redirect is decided by the path's ending before the link matters, though for this handler
  // the link leads out of its root.
  EXPECT_EQ(Static("GET", "/static/index.html").status, 301);
  EXPECT_EQ(Static("GET", "/static/").status, 200) << "the link counts as missing: a listing";
}

TEST_F(FileServerTest, ServeFileRedirectsAndRefuses) {
  Write("frontend/index.html", "<p>home</p>");
  // The redirect depends on the request path, not on the name of the file served, and a POST gets
  // it as well.
  for (const char* path : {"/index.html", "/app/index.html"}) {
    Reply reply = Call(index_page_, MakeRequest("POST", path));
    EXPECT_EQ(reply.status, 301) << path;
    EXPECT_EQ(reply.header.Get("Location"), "./") << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  // A backslash separates pieces here just as a slash does, so "..\b" holds a ".." piece. Unlike
  // FileServer, which cleans such a path, ServeFile refuses it.
  for (const char* path : {"/a/../b", "/a/..\\b"}) {
    Reply reply = Call(index_page_, MakeRequest("GET", path));
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.body, "invalid URL path\n") << path;
  }
  fs::remove(root_ + "/index.html");
  Reply missing = Call(index_page_, MakeRequest("GET", "/"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// Through a server, in the files lane: what the kernel answers from its caches on this local
// file system is served on the network thread, everything else again where waiting is allowed,
// with the same reply.
TEST_F(FileServerTest, OnlyCachedFilesAreServedOnTheNetworkThread) {
  Write("frontend/app.js", "let x = 1;\n");
  Write("frontend/notes", "just words\n");
  Write("frontend/index.html", "<p>home</p>");
  Folder("frontend/listed");
  // Guards runs, which the handler extends on the server's threads while the test thread clears
  // and compares it.
  locking::Mutex mutex;
  std::vector<std::string> runs;
  web::Handler both = [&](web::ResponseWriter& w, const web::Request& r) {
    if (r.path.starts_with("/static/")) {
      static_files_(w, r);
    } else {
      index_page_(w, r);
    }
    // Taken after the handler has returned, so the lock covers the note alone. A run that handed
    // the request on notes "waits", and the repeated run then notes "served", so one request
    // leaves one or two entries.
    locking::MutexLock lock(mutex);
    runs.push_back(r.path + (w.run_elsewhere() ? " waits" : " served"));
  };
  web::ServerOptions options;
  options.lane = [](const web::Request&) { return web::Lane::kFiles; };
  std::unique_ptr<web::Server> server;
  // Port 0 lets the kernel pick a free port, which the connections below learn from
  // server->port().
  ASSERT_TRUE(web::Server::Listen("127.0.0.1:0", both, &server, options).ok());
  // Serve occupies its thread until Stop. From here to the join the test uses EXPECT and not
  // ASSERT: returning early would destroy a thread still joinable, which ends the whole program.
  std::thread serving([&] { server->Serve(); });
  auto get = [&](const std::string& path) {
    testing_support::Connection connection(server->port());
    EXPECT_TRUE(connection.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    return connection.Read();
  };
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::vector<std::string> runs;  // where the handler ran, unless empty
  };
  // The order of the rows matters, since a request changes what is known to the handler and the
  // kernel's caches. The same path can therefore wait in one row and be served at once in the
  // next.
  const std::vector<Case> cases = {
      // The first request learns the root folder where waiting is allowed; later ones need not.
      {"/static/app.js", 200, "let x = 1;\n", {"/static/app.js waits", "/static/app.js served"}},
      {"/static/app.js", 200, "let x = 1;\n", {"/static/app.js served"}},
      // Sniffed from bytes in the page cache.
      {"/static/notes", 200, "just words\n", {"/static/notes served"}},
      // A name never looked up and a listing need more than the caches; once looked up, a
      // missing name is in them too.
      {"/static/missing.js",
       404,
       "404 page not found\n",
       {"/static/missing.js waits", "/static/missing.js served"}},
      {"/static/missing.js", 404, "404 page not found\n", {"/static/missing.js served"}},
      {"/static/listed/",
       200,
       "<!doctype html>\n<meta name=\"viewport\" "
       "content=\"width=device-width\">\n<pre>\n</pre>\n",
       {"/static/listed/ waits", "/static/listed/ served"}},
      // The named index page likewise, once the working folder is known to be local (which
      // an earlier request of this process may have learnt).
      {"/", 200, "<p>home</p>", {}},
      {"/customers", 200, "<p>home</p>", {"/customers served"}},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before the request is sent. Holding it any longer would
      // deadlock: the handler needs it to finish, and the test would be waiting for the reply.
      locking::MutexLock lock(mutex);
      runs.clear();
    }
    testing_support::HttpResponse reply = get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    locking::MutexLock lock(mutex);
    if (!c.runs.empty()) {
      EXPECT_EQ(runs, c.runs) << c.path;
    }
  }
  // Stop makes Serve return so that the join can finish. Both must happen before the mutex, runs
  // and handler go out of scope, as the server's threads use them.
  server->Stop();
  serving.join();
}

}  // namespace
}  // namespace fileserver
