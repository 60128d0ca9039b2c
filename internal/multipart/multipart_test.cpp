/*
 * Runs ParseForm on request bodies built in memory and checks the files found, the refusals and
 * the limits on memory and parts. StringBody feeds the body in pieces of a chosen size and can
 * fail midway; FilePart, ValuePart and kEnd are strung together into bodies using the boundary
 * XyZ. Two tables cover accepted shapes, each read in several piece sizes, and refused requests.
 * The remaining tests cover where contents are kept, and count open descriptors to show that
 * temporary files go away with their form.
 */
#include "internal/multipart/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace multipart {
namespace {

using namespace std::string_literals;

// 10 MiB for file contents; plain values, names and part headers have a further 10 MiB on top.
constexpr std::uint64_t kBudget = 10 << 20;

// A body held in memory that hands out at most chunk bytes per read and, when fail_at is set,
// fails once that many bytes have been read.
class StringBody : public web::RequestBody {
 public:
  // The chunk must be above zero, or Read would return 0 bytes while data remains.
  StringBody(std::string data, std::size_t chunk, std::optional<std::size_t> fail_at)
      : data_(std::move(data)), chunk_(chunk), fail_at_(fail_at) {}

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    // Checked before anything is copied, so the failure repeats on each later call. It is never
    // reached when fail_at lies beyond the data.
    if (fail_at_ && position_ >= *fail_at_) return std::nullopt;
    // Once the data is used up this is 0, which is how the end of the body shows.
    std::size_t n = std::min({size, chunk_, data_.size() - position_});
    // Cuts the read short so that the failure falls exactly at fail_at: with 40 and a large chunk,
    // the first read gives 40 bytes and the second fails.
    if (fail_at_) n = std::min(n, *fail_at_ - position_);
    data_.copy(buffer, n, position_);
    position_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::size_t> fail_at_;
  // Never exceeds the size of data_, which the subtraction in Read and the call to copy both rely
  // on.
  std::size_t position_ = 0;
};

// By default the body comes in pieces of up to 64 KiB and no read fails.
web::Request MakeRequest(const std::string& content_type, std::string body,
                         std::size_t chunk = 1 << 16,
                         std::optional<std::size_t> fail_at = std::nullopt) {
  web::Request r;
  r.method = "POST";
  r.path = "/api/customers/import";
  // An empty content type leaves the header out altogether, which is the NoContentType case.
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.body = std::make_shared<StringBody>(std::move(body), chunk, fail_at);
  return r;
}

// Starts with its boundary line and ends with a line break, so parts can be joined directly and
// followed by kEnd. That last line break belongs to the next boundary, not to the content. The
// file name goes in unescaped, so a quote in it would end the parameter.
std::string FilePart(const std::string& field, const std::string& filename,
                     const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// Without a filename parameter the part counts as a plain value, whose content is skipped.
std::string ValuePart(const std::string& field, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}

// The parameter holds the bare boundary; in the body each boundary line puts "--" in front of it,
// and the last one also puts "--" after it.
const std::string kContentType = "multipart/form-data; boundary=XyZ";
const std::string kEnd = "--XyZ--\r\n";

// The count includes the entries "." and ".." and the descriptor opendir itself uses. These are
// the same on each call, so only the difference between two counts means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The content's literal has the s suffix because it holds a zero byte, at which a plain C string
// would end. Its last byte is a carriage return, directly followed by the line break of the next
// boundary, and must still come back as content.
TEST(ParseFormTest, FindsFirstFileOfField) {
  // Content that comes close to the boundary without being one.
  const std::string content = "a,b\r\n--XyZa\r\n--XyZ-x\n--XyZ\r\x00\xff\r"s;
  const std::string body = "preamble\r\n" + ValuePart("note", "hello") +
                           FilePart("other", "other.csv", "other") +
                           FilePart("file", "客户.csv", content) +
                           FilePart("file", "second.csv", "second") + kEnd + "epilogue";
  std::unique_ptr<Form> form;
  ASSERT_TRUE(ParseForm(MakeRequest(kContentType, body), kBudget, &form).ok());
  const File* file = form->FirstFile("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename(), "客户.csv");
  EXPECT_EQ(file->size(), content.size());
  ASSERT_TRUE(file->memory().has_value());
  EXPECT_EQ(*file->memory(), content);
  // Content held in memory has no descriptor, while Contents below works for either kind of
  // storage.
  EXPECT_EQ(file->fd(), -1);
  ASSERT_TRUE(file->Contents());
  EXPECT_EQ(*file->Contents(), content);
  EXPECT_EQ(form->FirstFile("other")->filename(), "other.csv");
  // The field exists but was sent without a file name, so it gives the same answer as a field that
  // is missing.
  EXPECT_EQ(form->FirstFile("note"), nullptr);
  EXPECT_EQ(form->FirstFile("missing"), nullptr);
}

// One body that must parse, with the file expected under the field "file".
struct ShapeCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string filename;  // of the field "file"; empty when there must be no file
  std::string content;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// In BareLineFeeds the lines end in "\n" alone, yet the "\r\n" within the content is kept. In
// QuotedPrintable =C3=A9 becomes é, "=" at a line end joins two lines, =3D becomes "=", and blanks
// before a line break are dropped. Only "/" separates directories, so a Windows path stays whole
// as the file name.
const ShapeCase kShapes[] = {
    {"QuotedBoundary", "multipart/form-data; boundary=\"a b:c\"",
     "--a b:c\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.csv\"\r\n\r\n"
     "1,2\r\n--a b:c--\r\n",
     "x.csv", "1,2"},
    {"ParameterNamesAnyCase", "Multipart/Form-Data; BOUNDARY=XyZ",
     FilePart("file", "x.csv", "1,2") + kEnd, "x.csv", "1,2"},
    {"PaddedBoundaryLines", kContentType,
     "--XyZ \t\r\nContent-Disposition: form-data; name=file; filename=x.csv\r\n\r\nabc\r\n"
     "--XyZ--  \r\n",
     "x.csv", "abc"},
    {"BareLineFeeds", kContentType,
     "--XyZ\nContent-Disposition: form-data; name=\"file\"; filename=\"x.csv\"\n\n"
     "a\r\nb\n--XyZ--\n",
     "x.csv", "a\r\nb"},
    {"FinalBoundaryWithoutLineBreak", kContentType, FilePart("file", "x.csv", "abc") + "--XyZ--",
     "x.csv", "abc"},
    {"EmptyContent", kContentType, FilePart("file", "x.csv", "") + kEnd, "x.csv", ""},
    {"EmptyContentRightBeforeBoundary", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=file; filename=x.csv\r\n\r\n--XyZ--\r\n",
     "x.csv", ""},
    {"DirectoryDropped", kContentType, FilePart("file", "/home/u/data/x.xlsx", "pk") + kEnd,
     "x.xlsx", "pk"},
    {"BackslashPathKept", kContentType, FilePart("file", "C:\\dir\\x.csv", "1") + kEnd,
     "C:\\dir\\x.csv", "1"},
    {"EncodedFileName", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
     "filename*=UTF-8''%E5%AE%A2%E6%88%B7.csv\r\n\r\nabc\r\n--XyZ--\r\n",
     "客户.csv", "abc"},
    {"LowerCaseHeaderAndFolding", kContentType,
     "--XyZ\r\ncontent-disposition: form-data;\r\n\tname=\"file\";\r\n filename=\"x.csv\"\r\n\r\n"
     "abc\r\n--XyZ--\r\n",
     "x.csv", "abc"},
    {"QuotedPrintable", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=file; filename=x.csv\r\n"
     "Content-Transfer-Encoding: Quoted-Printable\r\n\r\ncaf=C3=A9 =\r\nx=3Dy  \r\nend\r\n"
     "--XyZ--\r\n",
     "x.csv", "café x=y\r\nend"},
    {"FieldWithoutFileName", kContentType, ValuePart("file", "just text") + kEnd, "", ""},
    {"EmptyFileNameIsValue", kContentType, FilePart("file", "", "abc") + kEnd, "", ""},
    {"OtherDispositionIgnored", kContentType,
     "--XyZ\r\nContent-Disposition: attachment; name=file; filename=x.csv\r\n\r\nabc\r\n"
     "--XyZ--\r\n",
     "", ""},
    {"NoParts", kContentType, kEnd, "", ""},
};

// The parameter pairs a body with the largest number of bytes one read returns.
class ShapeTest : public testing::TestWithParam<std::tuple<ShapeCase, std::size_t>> {};

TEST_P(ShapeTest, ReadsFile) {
  const auto& [c, chunk] = GetParam();
  std::unique_ptr<Form> form;
  const Status status = ParseForm(MakeRequest(c.content_type, c.body, chunk), kBudget, &form);
  ASSERT_TRUE(status.ok()) << status.message();
  const File* file = form->FirstFile("file");
  // Such bodies still parse; they just yield no file, which differs from a refusal.
  if (c.filename.empty()) {
    EXPECT_EQ(file, nullptr);
    return;
  }
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename(), c.filename);
  // Contents returns an optional, so it must hold a value before the next line reads it.
  ASSERT_TRUE(file->Contents());
  EXPECT_EQ(*file->Contents(), c.content);
}

// Reads of a single byte find every boundary that straddles two reads.
INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest,
                         testing::Combine(testing::ValuesIn(kShapes), testing::Values(1, 7, 4096)),
                         [](const testing::TestParamInfo<ShapeTest::ParamType>& info) {
                           // Adds the chunk to the row's name, as in QuotedBoundary_7, because
                           // each row runs with three chunks and names must be unique.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// One request that must fail; query becomes the raw query, and fail_at makes the body fail after
// that many bytes.
struct RefusalCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string query;
  std::optional<std::size_t> fail_at;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Most rows vary a body that would otherwise parse, so the named detail is what causes the
// refusal. The two query rows have a good body and fail on the query alone. ReadFailure stops
// after 40 bytes, which is inside the first part's Content-Disposition line.
const RefusalCase kRefusals[] = {
    {"NoContentType", "", FilePart("file", "x.csv", "abc") + kEnd, "", std::nullopt},
    {"NotMultipart", "application/json", FilePart("file", "x.csv", "abc") + kEnd, "", std::nullopt},
    {"MultipartMixed", "multipart/mixed; boundary=XyZ", FilePart("file", "x.csv", "abc") + kEnd, "",
     std::nullopt},
    {"BadContentType", "multipart/form-data; boundary", FilePart("file", "x.csv", "abc") + kEnd, "",
     std::nullopt},
    {"NoBoundary", "multipart/form-data", FilePart("file", "x.csv", "abc") + kEnd, "",
     std::nullopt},
    {"EmptyBoundary", "multipart/form-data; boundary=\"\"", "----\r\n", "", std::nullopt},
    {"NoFinalBoundary", kContentType, FilePart("file", "x.csv", "abc"), "", std::nullopt},
    {"EndsInsideContent", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=file; filename=x.csv\r\n\r\nabc", "",
     std::nullopt},
    {"BoundaryWithoutDashes", kContentType, FilePart("file", "x.csv", "abc") + "--XyZ", "",
     std::nullopt},
    {"EmptyBody", kContentType, "", "", std::nullopt},
    {"FinalBoundaryLineFeedInCrlfBody", kContentType, "--XyZ--\n", "", std::nullopt},
    {"HeaderWithoutColon", kContentType,
     "--XyZ\r\nContent-Disposition form-data\r\n\r\nabc\r\n" + kEnd, "", std::nullopt},
    {"HeaderStartsWithBlank", kContentType,
     "--XyZ\r\n Content-Disposition: form-data; name=file; filename=x\r\n\r\nabc\r\n" + kEnd, "",
     std::nullopt},
    {"ControlByteInHeader", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=file;\x01 filename=x\r\n\r\nabc\r\n" + kEnd, "",
     std::nullopt},
    {"BodyEndsInHeader", kContentType, "--XyZ\r\nContent-Disposition: form-data", "", std::nullopt},
    {"GarbageAfterBoundary", kContentType,
     FilePart("file", "x.csv", "abc") + "--XyZ junk\r\n" + kEnd, "", std::nullopt},
    {"GarbageAfterBoundaryDashes", kContentType,
     FilePart("file", "x.csv", "abc") + "--XyZ--junk\r\n", "", std::nullopt},
    {"OverlongPreambleLine", kContentType,
     std::string(5000, 'p') + "\r\n" + FilePart("file", "x.csv", "abc") + kEnd, "", std::nullopt},
    {"BadQuotedPrintable", kContentType,
     "--XyZ\r\nContent-Disposition: form-data; name=file; filename=x\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n\r\nbad=\x01x\r\n" +
         kEnd,
     "", std::nullopt},
    {"BadQueryEscape", kContentType, FilePart("file", "x.csv", "abc") + kEnd, "a=%zz",
     std::nullopt},
    {"SemicolonInQuery", kContentType, FilePart("file", "x.csv", "abc") + kEnd, "a=1;b=2",
     std::nullopt},
    {"ReadFailure", kContentType, FilePart("file", "x.csv", "abc") + kEnd, "", 40},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, FailsAndLeavesNoForm) {
  const RefusalCase& c = GetParam();
  web::Request r = MakeRequest(c.content_type, c.body, 1 << 16, c.fail_at);
  r.raw_query = c.query;
  std::unique_ptr<Form> form;
  EXPECT_FALSE(ParseForm(r, kBudget, &form).ok());
  // ParseForm builds the form in a local and hands it over only on success, so the pointer stays
  // null even when some parts were already read.
  EXPECT_EQ(form, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return info.param.name;
                         });

// Covers what is odd but allowed: an escape, a plus sign, an empty pair between two ampersands and
// a name without "=".
TEST(ParseFormTest, AcceptsWellFormedQuery) {
  web::Request r = MakeRequest(kContentType, FilePart("file", "x.csv", "abc") + kEnd);
  r.raw_query = "a=1&b=%41+c&&flag";
  std::unique_ptr<Form> form;
  EXPECT_TRUE(ParseForm(r, kBudget, &form).ok());
}

// A content of size bytes with a pattern that shows any byte out of place.
std::string Pattern(std::size_t size) {
  std::string content(size, '\0');
  // The first term alone repeats after 256 bytes; adding i / 251 shifts it, so that byte 0 is 0
  // but byte 256 is 1. Swapped or repeated blocks then show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return content;
}

// 25 MiB is beyond the budget of 10 MiB, so the content has to leave memory. The form lives in an
// inner block so that it is destroyed before the final count.
TEST(ParseFormTest, LargeFileGoesToRemovedTemporaryFile) {
  // Taken before any form exists, as the base for both later counts.
  const int descriptors_before = OpenDescriptors();
  const std::string content = Pattern(25 << 20);
  {
    std::unique_ptr<Form> form;
    ASSERT_TRUE(ParseForm(MakeRequest(kContentType, FilePart("file", "big.csv", content) + kEnd),
                          kBudget, &form)
                    .ok());
    const File* file = form->FirstFile("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), content.size());
    EXPECT_FALSE(file->memory().has_value());
    ASSERT_GE(file->fd(), 0);
    struct stat info;
    ASSERT_EQ(fstat(file->fd(), &info), 0);
    // A link count of 0 means no directory names the file any more, so the system frees it when
    // the descriptor closes.
    EXPECT_EQ(info.st_nlink, 0u);  // already unlinked
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), content.size());
    // Writing left the position at the end; ParseForm has to rewind it for users who read from the
    // descriptor.
    EXPECT_EQ(lseek(file->fd(), 0, SEEK_CUR), 0);
    ASSERT_TRUE(file->Contents());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 25 MiB.
    EXPECT_TRUE(*file->Contents() == content);
    // The one extra descriptor is the temporary file; mapping it for Contents opens no other.
    EXPECT_EQ(OpenDescriptors(), descriptors_before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

// Each file is 12 MiB, over the budget by itself, and the body ends in a boundary that is cut off.
// The parse therefore fails after a temporary file has been opened, and that file must be closed
// along with the unfinished form.
TEST(ParseFormTest, TemporaryFilesGoneAfterFailure) {
  const int descriptors_before = OpenDescriptors();
  std::unique_ptr<Form> form;
  const std::string body = FilePart("file", "big.csv", Pattern(12 << 20)) +
                           FilePart("more", "more.csv", Pattern(12 << 20)) + "--XyZ";
  EXPECT_FALSE(ParseForm(MakeRequest(kContentType, body), kBudget, &form).ok());
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

// File a takes 600 of the 1000 bytes and b the other 400. That leaves 0, so the single byte of c
// goes to a temporary file, while the empty d still fits in memory. File e would not fit even in
// the full budget.
TEST(ParseFormTest, MemoryBudgetCoversAllFiles) {
  const std::uint64_t budget = 1000;
  const std::string body = FilePart("a", "a", Pattern(600)) + FilePart("b", "b", Pattern(400)) +
                           FilePart("c", "c", Pattern(1)) + FilePart("d", "d", "") +
                           FilePart("e", "e", Pattern(1001)) + kEnd;
  std::unique_ptr<Form> form;
  ASSERT_TRUE(ParseForm(MakeRequest(kContentType, body), budget, &form).ok());
  EXPECT_TRUE(form->FirstFile("a")->memory().has_value());
  EXPECT_TRUE(form->FirstFile("b")->memory().has_value());  // exactly what is left
  EXPECT_FALSE(form->FirstFile("c")->memory().has_value());
  EXPECT_TRUE(form->FirstFile("d")->memory().has_value());
  EXPECT_FALSE(form->FirstFile("e")->memory().has_value());
  // The form has several files in temporary storage here, and each must give back its own content.
  ASSERT_TRUE(form->FirstFile("e")->Contents());
  EXPECT_EQ(*form->FirstFile("e")->Contents(), Pattern(1001));
}

// A budget of 0 leaves just the 10 MiB allowance. A value of 9 MiB fits in it; one of 10 MiB does
// not, because the name "note" and a fixed 200 bytes per entry are charged first.
TEST(ParseFormTest, ValuesBeyondAllowanceRefused) {
  std::unique_ptr<Form> form;
  const std::string fits = ValuePart("note", std::string(9 << 20, 'v')) + kEnd;
  EXPECT_TRUE(ParseForm(MakeRequest(kContentType, fits), 0, &form).ok());
  const std::string too_big = ValuePart("note", std::string(10 << 20, 'v')) + kEnd;
  // Only the status is checked, since form still holds the result of the parse above.
  EXPECT_FALSE(ParseForm(MakeRequest(kContentType, too_big), 0, &form).ok());
}

// The closing boundary is not counted, so 1000 parts pass and one more is refused. Each part costs
// just 202 bytes of the allowance, so it is the number of parts and not their size that decides.
TEST(ParseFormTest, AtMostThousandParts) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += ValuePart("v", "x");
  std::unique_ptr<Form> form;
  EXPECT_TRUE(ParseForm(MakeRequest(kContentType, body + kEnd), kBudget, &form).ok());
  body += ValuePart("v", "x");
  form.reset();
  EXPECT_FALSE(ParseForm(MakeRequest(kContentType, body + kEnd), kBudget, &form).ok());
}

}  // namespace
}  // namespace multipart
