/*
 * Tests Package on small archives built in memory: lookup of names, failures of the sink, the byte
 * budget and input that is no zip archive. The budget tests cover both checks in ReadPart, the one
 * on the declared size and the one on the bytes that come out, the latter by patching a false size
 * into the archive.
 */
#include "internal/spreadsheet/package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/spreadsheet/test_archive.h"

namespace spreadsheet {
namespace {

// Reads a whole part, or returns the failure.
Status ReadAll(Package& package, std::string_view name, std::string* content) {
  return package.ReadPart(name, [content](std::string_view chunk) {
    content->append(chunk);
    return Status::OK();
  });
}

// Rewrites the uncompressed size that the central directory declares for the first entry.
void DeclareUncompressedSize(std::string* archive, uint32_t size) {
  size_t entry = archive->find("PK\x01\x02");
  // ASSERT_NE returns from this helper only, which must therefore be void; the calling test goes
  // on after a failure.
  ASSERT_NE(entry, std::string::npos);
  std::memcpy(archive->data() + entry + 24, &size, sizeof size);  // little-endian field
}

TEST(Package, ReadsPartsByNameWithoutRegardToCase) {
  std::string bytes = TestArchive().Add("xl/workbook.xml", "<workbook/>").Bytes();
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 1 << 20, &package).ok());
  EXPECT_TRUE(package->HasPart("XL/Workbook.xml"));
  EXPECT_FALSE(package->HasPart("xl/styles.xml"));
  std::string content;
  ASSERT_TRUE(ReadAll(*package, "xl/WORKBOOK.xml", &content).ok());
  EXPECT_EQ(content, "<workbook/>");
  EXPECT_FALSE(ReadAll(*package, "missing.xml", &content).ok());
}

// The part is 1 MiB and would take many chunks, so a single call shows that the loop ends at the
// sink's first failure and passes its message on unchanged.
TEST(Package, StopsWhenTheSinkFails) {
  std::string bytes = TestArchive().Add("big", std::string(1 << 20, 'a')).Bytes();
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 1 << 30, &package).ok());
  int calls = 0;
  Status status = package->ReadPart("big", [&calls](std::string_view) {
    ++calls;
    return Status::Invalid("enough");
  });
  EXPECT_EQ(status.message(), "enough");
  EXPECT_EQ(calls, 1);
}

TEST(Package, RefusesAPartDeclaredLargerThanTheBudget) {
  std::string bytes = TestArchive().Add("bomb", std::string(100000, '\0')).Bytes();
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 10000, &package).ok());
  std::string content;
  Status status = ReadAll(*package, "bomb", &content);
  EXPECT_FALSE(status.ok());
  // The declared 100000 bytes exceed the budget of 10000, so the sink must not have been called at
  // all.
  EXPECT_TRUE(content.empty());
}

TEST(Package, StopsAPartThatInflatesBeyondWhatItDeclared) {
  std::string bytes = TestArchive().Add("bomb", std::string(1 << 20, '\0')).Bytes();
  // A declared 100 bytes passes the early check, which leaves the refusal to the count of bytes
  // read.
  DeclareUncompressedSize(&bytes, 100);
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 10000, &package).ok());
  std::string content;
  EXPECT_FALSE(ReadAll(*package, "bomb", &content).ok());
  // Content handed out before the refusal is acceptable as long as it stays within the budget.
  EXPECT_LE(content.size(), 10000u);
}

TEST(Package, TheBudgetCoversAllPartsTogether) {
  std::string bytes =
      TestArchive().Add("one", std::string(6000, 'x')).Add("two", std::string(6000, 'y')).Bytes();
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 10000, &package).ok());
  std::string content;
  EXPECT_TRUE(ReadAll(*package, "one", &content).ok());
  // The first part leaves 10000 - 6000 = 4000 bytes, too few for the 6000 of the second.
  EXPECT_FALSE(ReadAll(*package, "two", &content).ok());
}

TEST(Package, RefusesWhatIsNoZip) {
  std::string bytes = TestArchive().Add("a", std::string(5000, 'a')).Bytes();
  // One input merely starts like a zip entry; the other is cut in half and so lacks the directory
  // at the archive's end.
  for (const std::string& not_zip :
       {std::string("PK\x03\x04 not really"), bytes.substr(0, bytes.size() / 2)}) {
    std::unique_ptr<Package> package;
    EXPECT_FALSE(Package::OpenFromMemory(not_zip, 1 << 20, &package).ok()) << not_zip.size();
  }
}

}  // namespace
}  // namespace spreadsheet
