/*
 * Checks charset detection, decoding, alias lookup and the plain import's text against known
 * bytes. The corpus test takes its file list from expect.json under FIXTURES_DIR, turns each
 * file's codec name into the expected result through kByCodec, and decodes the file with the name
 * Detect gave. The other tests hold their bytes inline and need no fixtures, and several compare
 * whole error messages, so a change of wording in the decoder shows up here.
 */
#include "internal/charset/charset.h"

#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace charset {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and the other bytes as they are on disk. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpus's charsets, Python codec names, by the names Detect gives, and whether the file
// starts with a byte-order mark.
struct Expected {
  std::string_view name;
  bool byte_order_mark;
};
// "utf-16" stands for UTF-16LE here, so a big-endian file in the corpus would need an entry of its
// own: Detect names it UTF-16BE by its mark.
const std::map<std::string, Expected, std::less<>> kByCodec = {
    {"utf-8", {"UTF-8", false}},    {"utf-8-sig", {"UTF-8", true}},
    {"utf-16", {"UTF-16LE", true}}, {"cp936", {"GB18030", false}},
    {"cp950", {"Big5", false}},     {"cp932", {"Shift_JIS", false}},
    {"euc_jp", {"EUC-JP", false}},  {"cp1252", {"windows-1252", false}},
};

// Real files saved by spreadsheet programs and other tools: each file's charset is detected,
// surely or likely, and the file decodes in it.
TEST(DetectTest, RealFilesAreDetected) {
  const fs::path dir = fs::path(FIXTURES_DIR) / "wildcsv";
  const boost::json::object expect = boost::json::parse(ReadFile(dir / "expect.json")).as_object();
  // The fixed count keeps an emptied or cut list from passing with little checked; it changes
  // along with the corpus.
  ASSERT_EQ(expect.size(), 49u);
  for (const auto& [file, facts] : expect) {
    SCOPED_TRACE(std::string(file));
    const std::string codec(facts.at("enc").as_string());
    // Fatal, because the next line dereferences what find returns.
    ASSERT_TRUE(kByCodec.contains(codec)) << codec;
    const Expected& expected = kByCodec.find(codec)->second;
    const std::string content = ReadFile(dir / std::string(file));
    const Detection d = Detect(content);
    EXPECT_EQ(d.name, expected.name);
    EXPECT_EQ(d.byte_order_mark, expected.byte_order_mark);
    EXPECT_NE(d.certainty, Certainty::kUnsure);
    ASSERT_FALSE(d.candidates.empty());
    EXPECT_EQ(d.candidates.front(), d.name);
    std::string text;
    EXPECT_TRUE(Decode(content, d.name, &text).ok());
  }
}

struct DetectCase {
  const char* label;
  // A std::string rather than a pointer, so that UTF-16 content can hold NUL bytes.
  std::string content;
  std::string_view name;
  Certainty certainty;
};

// Short texts as a user types them into a spreadsheet and saves as "CSV" in each locale.
TEST(DetectTest, ShortTexts) {
  // The literal is split after \xD5 because a hex escape takes in every hex digit after it, and
  // the "a" of "akman" is one. The UTF-16BE content gives its length, 8, since it would otherwise
  // end at its first NUL.
  const DetectCase cases[] = {
      {"gbk",
       "\xBF\xCD\xBB\xA7\xC3\xFB\xB3\xC6,\xD2\xE2\xCF\xF2\xB2\xFA\xC6\xB7\n\xD5\xC5\xC8\xFD,"
       "\xC8\xED\xBC\xFE\n",
       "GB18030", Certainty::kLikely},
      {"big5",
       "\xAB\xC8\xA4\xE1\xA6\x57\xBA\xD9,\xB7\x4E\xA6\x56\xB2\xA3\xAB\x7E\n\xA4\xE5\xA4\x73"
       "\xB0\xCF,\xB3\x6E\xC5\xE9\n",
       "Big5", Certainty::kLikely},
      {"shift_jis",
       "\x96\xBC\x91\x4F,\x8F\xA4\x95\x69\n\x82\xE8\x82\xF1\x82\xB2,\x82\xDD\x82\xA9"
       "\x82\xF1\n",
       "Shift_JIS", Certainty::kLikely},
      {"euc_kr", "\xC0\xCC\xB8\xA7,\xC1\xA6\xC7\xB0\n\xB1\xE8\xC3\xB6\xBC\xF6,\xBB\xE7\xB0\xFA\n",
       "EUC-KR", Certainty::kLikely},
      {"cp1252",
       "name,desc\n\xD5"
       "akman,Transfer\xEAncia\n",
       "windows-1252", Certainty::kLikely},
      {"cp1252 quotes", "name,note\nSmith,\x93quoted\x94 \x96 dash\n", "windows-1252",
       Certainty::kLikely},
      {"utf-16be", std::string("\xFE\xFF\0a\0,\0b", 8), "UTF-16BE", Certainty::kCertain},
      {"ascii", "a,b\n", "UTF-8", Certainty::kCertain},
      // Two GBK names alone are too little for the detector: the user is asked, GB18030 first.
      {"gbk tiny", "\xD5\xC5\xC8\xFD,\xC0\xEE\xCB\xC4\n", "GB18030", Certainty::kUnsure},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Detection d = Detect(c.content);
    // When unsure, the name is the first charset of Names() outside UTF that decodes the content,
    // so the "gbk tiny" case also depends on the order of that list.
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.certainty, c.certainty);
  }
}

TEST(DecodeTest, ConvertsAndSaysWhereItFails) {
  std::string text;
  ASSERT_TRUE(Decode("\xEF\xBB\xBFx", "UTF-8", &text).ok());
  EXPECT_EQ(text, "x");
  ASSERT_TRUE(Decode(std::string("\xFF\xFEh\0i\0", 6), "UTF-16LE", &text).ok());
  EXPECT_EQ(text, "hi");
  // The mark FE FF overrides the byte order asked for.
  ASSERT_TRUE(Decode(std::string("\xFE\xFF\0h\0i", 6), "UTF-16LE", &text).ok());
  EXPECT_EQ(text, "hi");
  ASSERT_TRUE(Decode("caf\xE9", "windows-1252", &text).ok());
  EXPECT_EQ(text, "caf\xC3\xA9");
  const Status bad = Decode("a,b\nxy\x81\x20", "Big5", &text);
  EXPECT_EQ(bad.message(), "line 2, column 3: the bytes 81 20 are not Big5 text");
  // A sequence cut off by the end of the content fails as well, and only the one byte left is
  // shown.
  EXPECT_EQ(Decode("ab\xD5", "GB18030", &text).message(),
            "line 1, column 3: the bytes D5 are not GB18030 text");
  EXPECT_EQ(Decode("x", "klingon", &text).code(), StatusCode::kInvalid);
}

TEST(CanonicalTest, Aliases) {
  EXPECT_EQ(Canonical("gbk"), "GB18030");
  EXPECT_EQ(Canonical("CP936"), "GB18030");
  EXPECT_EQ(Canonical("big5"), "Big5");
  EXPECT_EQ(Canonical("latin-1"), "windows-1252");
  EXPECT_EQ(Canonical("shift_jis"), "Shift_JIS");
  EXPECT_EQ(Canonical("nonsense"), "");
}

// The plain import's text: UTF-8 and GB18030 as always; other charsets decoded.
std::string PlainTextOf(std::string_view content) {
  std::string converted;
  // The view may point into converted, which ends with this function, so the text is copied out.
  return std::string(PlainImportText(content, &converted));
}

TEST(PlainImportTextTest, ConvertsGb18030) {
  EXPECT_EQ(PlainTextOf("\xBF\xCD\xBB\xA7,a\r\n"), "客户,a\r\n");
  // A four-byte GB18030 sequence.
  EXPECT_EQ(PlainTextOf("\x81\x30\x81\x30"), "\xC2\x80");
}

TEST(PlainImportTextTest, KeepsValidUtf8) {
  // The byte-order mark stays in the text here, whereas Decode drops it.
  const std::string text = "\xEF\xBB\xBF客户,\"x\"\n";
  EXPECT_EQ(PlainTextOf(text), text);
  EXPECT_EQ(PlainTextOf(""), "");
}

TEST(PlainImportTextTest, KeepsBytesInvalidInEveryCharset) {
  // In GB18030, 81 has to be followed by a further byte of the sequence: the first text ends
  // before one, and a space cannot be one. The input then comes back unchanged.
  for (const std::string text : {"ab\x81", "\x81\x20\x81"}) {
    EXPECT_EQ(PlainTextOf(text), text);
  }
}

TEST(PlainImportTextTest, DecodesOtherCharsetsRight) {
  // Each of these also reads as GB18030, into other characters.
  EXPECT_EQ(PlainTextOf("name,desc\n\xD5"
                        "akman,Transfer\xEAncia\n"),
            "name,desc\nÕakman,Transferência\n");
  EXPECT_EQ(PlainTextOf("\xAB\xC8\xA4\xE1\xA6\x57\xBA\xD9,\xB7\x4E\xA6\x56\xB2\xA3\xAB\x7E\n"
                        "\xA4\xE5\xA4\x73\xB0\xCF,\xB3\x6E\xC5\xE9\n"),
            "客戶名稱,意向產品\n文山區,軟體\n");
  // Two bytes of mark and three characters of two bytes make the length 8.
  EXPECT_EQ(PlainTextOf(std::string("\xFF\xFEx\0,\0y\0", 8)), "x,y");
}

}  // namespace
}  // namespace charset
