/*
 * Runs DetectContentType over a table of byte strings and compares each answer with the exact
 * content type expected, charset included. One parameterized test body serves the whole table, so
 * covering another signature means adding a row. The rows mix recognised signatures with near
 * misses and with the fallback choice between plain text and application/octet-stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/fileserver/fileserver.h"

namespace fileserver {
namespace {

using namespace std::string_literals;

struct SniffCase {
  // Doubles as the suffix of the generated test's name, so it must be non-empty, unique and made
  // of ASCII letters and digits.
  std::string label;
  std::string data;
  std::string type;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.label; }

class DetectContentTypeTest : public testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, NamesTheType) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type);
}

// Data with embedded NULs needs the s suffix: as a plain literal, "\0asm" would end at its first
// byte. Some literals are split because a hex escape swallows every hex digit after it, so "\x10"
// directly followed by "AIFF" would take in the A. In Mp4 the size bytes give 0x18 = 24, the
// length of the data; in Mp4BoxLargerThanData they give 0x104 = 260 against 16 bytes present.
INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectContentTypeTest,
    testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
        SniffCase{"TagAfterWhitespaceAnyCase", " \t\r\n<hTmL>", "text/html; charset=utf-8"},
        SniffCase{"Comment", "<!-- note -->", "text/html; charset=utf-8"},
        SniffCase{"TagNeedsTerminator", "<htmlx>", "text/plain; charset=utf-8"},
        SniffCase{"TagCutShort", "<p", "text/plain; charset=utf-8"},
        SniffCase{"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"Png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        SniffCase{"Gif", "GIF89a....", "image/gif"},
        SniffCase{"Webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"Wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"Aiff",
                  "FORM\0\0\0\x10"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Icon", "\0\0\1\0\1\0"s, "image/x-icon"},
        SniffCase{"Mp4",
                  "\0\0\0\x18"
                  "ftypmp42\0\0\0\0isommp42"s,
                  "video/mp4"},
        SniffCase{"Mp4BoxLargerThanData", "\0\0\1\4ftypmp42\0\0\0\0"s, "application/octet-stream"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
        SniffCase{"EmbeddedOpenType", std::string(34, '\0') + "LP",
                  "application/vnd.ms-fontobject"},
        SniffCase{"Woff2", "wOF2....", "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04"s, "application/zip"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\1\0\0\0"s, "application/wasm"},
        SniffCase{"Utf16Bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
        SniffCase{"PlainText", "just some words\n", "text/plain; charset=utf-8"},
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"ControlByte", "text\x01more", "application/octet-stream"},
        // Only the first 512 bytes count: a binary byte after them leaves the text plain.
        SniffCase{"BinaryPastTheWindow", std::string(512, 'a') + "\x01",
                  "text/plain; charset=utf-8"},
        SniffCase{"BinaryInsideTheWindow", std::string(511, 'a') + "\x01",
                  "application/octet-stream"}),
    [](const testing::TestParamInfo<SniffCase>& info) { return info.param.label; });

}  // namespace
}  // namespace fileserver
