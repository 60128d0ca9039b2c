#include "internal/zipstream/zipstream.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zipstream {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of archive as libzip reads them, each checked against its CRC-32; empty when the
// archive does not open.
Entries ReadBack(const std::string& archive) {
  Entries entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
  if (zip == nullptr) {
    ADD_FAILURE() << "libzip: " << zip_error_strerror(&error);
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    // libzip checks the CRC-32 once the whole entry is read.
    const zip_int64_t read = file ? zip_fread(file, content.data(), content.size()) : -1;
    char rest;
    EXPECT_EQ(file ? zip_fread(file, &rest, 1) : -1, 0) << stat.name << ": " << zip_strerror(zip);
    EXPECT_EQ(read, static_cast<zip_int64_t>(stat.size)) << stat.name;
    if (file) zip_fclose(file);
    entries.emplace_back(stat.name, std::move(content));
  }
  zip_close(zip);
  zip_error_fini(&error);
  return entries;
}

// The archive of entries, written with options.
std::string Archive(const Entries& entries, WriterOptions options = {}) {
  Writer writer(options);
  std::string out;
  for (const auto& [name, content] : entries) {
    EXPECT_TRUE(writer.BeginEntry(name, &out).ok());
    // In uneven pieces, as a sheet's rows come.
    for (std::size_t at = 0; at < content.size(); at += 7777) {
      EXPECT_TRUE(writer.Write(std::string_view(content).substr(at, 7777), &out).ok());
    }
  }
  EXPECT_TRUE(writer.Finish(&out).ok());
  return out;
}

std::string Noise(std::size_t size) {
  std::mt19937 random(27);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

bool Holds(const std::string& archive, std::uint32_t signature) {
  const char bytes[] = {static_cast<char>(signature), static_cast<char>(signature >> 8),
                        static_cast<char>(signature >> 16), static_cast<char>(signature >> 24)};
  return archive.find(std::string_view(bytes, 4)) != std::string::npos;
}

const Entries& SomeEntries() {
  static const Entries entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"empty", ""},
      {"xl/worksheets/sheet1.xml", std::string(3 << 20, 'x') + "<row/>"},
      {"noise.bin", Noise(1 << 20)},
      {"目录/名字.txt", "客户"},
  };
  return entries;
}

TEST(ZipStreamTest, AnotherReaderReadsEveryEntryBack) {
  const std::string archive = Archive(SomeEntries());
  EXPECT_EQ(ReadBack(archive), SomeEntries());
  // The ordinary form: sizes after the data, no ZIP64 record.
  EXPECT_EQ(archive.substr(6, 2), std::string("\x08\x08", 2));
  EXPECT_FALSE(Holds(archive, 0x06064b50));
  // Deflated: the repeated text takes little room.
  EXPECT_LT(archive.size(), (1u << 20) + 100000);
}

TEST(ZipStreamTest, TheZip64FormReadsBackToo) {
  // Every size and offset in the ZIP64 form, as 4 GiB would make them.
  const std::string wide = Archive(SomeEntries(), {.zip64_from = 0});
  EXPECT_TRUE(Holds(wide, 0x06064b50));
  EXPECT_TRUE(Holds(wide, 0x07064b50));
  EXPECT_EQ(ReadBack(wide), SomeEntries());
  // More entries than the classic end record can count.
  Entries many;
  for (int i = 0; i < 65536; ++i) many.emplace_back(std::to_string(i), i % 1000 ? "" : "x");
  const std::string archive = Archive(many);
  EXPECT_TRUE(Holds(archive, 0x06064b50));
  EXPECT_EQ(ReadBack(archive), many);
}

TEST(ZipStreamTest, BytesComeOutAsTheDataGoesIn) {
  Writer writer;
  std::string out;
  ASSERT_TRUE(writer.BeginEntry("noise.bin", &out).ok());
  ASSERT_TRUE(writer.Write(Noise(4 << 20), &out).ok());
  // Noise does not compress: nearly all of it is out before the entry ends.
  EXPECT_GT(out.size(), (std::size_t{4} << 20) - (256 << 10));
  std::string rest;
  ASSERT_TRUE(writer.Finish(&rest).ok());
  EXPECT_LT(rest.size(), std::size_t{256} << 10);
  EXPECT_EQ(ReadBack(out + rest), (Entries{{"noise.bin", Noise(4 << 20)}}));
}

TEST(ZipStreamTest, CallsOutOfOrderAreRefused) {
  Writer writer;
  std::string out;
  EXPECT_EQ(writer.Write("x", &out).code(), StatusCode::kInvalid);
  ASSERT_TRUE(writer.Finish(&out).ok());
  EXPECT_EQ(writer.BeginEntry("late", &out).code(), StatusCode::kInvalid);
  EXPECT_EQ(writer.Finish(&out).code(), StatusCode::kInvalid);
  // An archive of no entries is still one.
  EXPECT_EQ(ReadBack(out), Entries{});
}

}  // namespace
}  // namespace zipstream
