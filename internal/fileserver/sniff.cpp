/*
 * Guesses a content type from leading bytes by trying tests in a fixed order and stopping at the
 * first that fits. HTML tags come first, then a table of signatures, the MP4 box test, a second
 * table, and last a check for bytes that do not occur in text. HTML, XML and the text check look
 * past leading whitespace; the other tests need their bytes at fixed offsets from the start. The
 * tables are constant and nothing is kept between calls.
 */
#include <array>
#include <cstdint>

#include "internal/fileserver/fileserver.h"

namespace fileserver {
namespace {

constexpr std::size_t kSniffLength = 512;

// Vertical tab (0x0B) is not included; LooksLikeText treats it as a sign of binary data.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML tag opener, matched after leading whitespace without regard to letter case and
// followed by a blank or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator, which the last line reads without a further check.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clears the bit that separates lower from upper case: 'd' is 0x64 and becomes 0x44, 'D'. This
    // is done only where the tag has a letter, so "<", "!", blanks and digits must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  // The terminator keeps a short tag from matching a longer one: "<body>" fails "<B" at the "o"
  // and is caught by "<BODY".
  return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// pattern and mask have the same length; each data byte, masked, must equal the pattern byte.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // Masked-out bytes count towards the length too, so data that ends inside them does not match.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked. Where the mask is zero the pattern byte must be zero as well, or
    // the entry could not match anything.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads the leading box: a big-endian size, "ftyp", then brands of four bytes each. A size of 00
// 00 00 18 is 24, so the brands at 8, 16 and 20 are compared.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    box_size = (box_size << 8) | static_cast<unsigned char>(data[i]);
  }
  // The whole box has to lie within the data, which keeps every substr below in bounds. A size
  // under 12 that passes here can reach at most the brand at 8.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t start = 8; start < box_size; start += 4) {
    // Bytes 12 to 15 hold the version of the major brand.
    if (start == 12) continue;
    // Three characters are enough, so "mp41" and "mp42" both count.
    if (data.substr(start, 3) == "mp4") return true;
  }
  return false;
}

// Of the control characters below 0x20, only tab, line feed, form feed, carriage return and escape
// pass. Bytes from 0x80 up pass too, so UTF-8 text qualifies, and so does empty data.
bool LooksLikeText(std::string_view data) {
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return false;
    }
  }
  return true;
}

// Entries with NUL bytes rely on the sv suffix, which takes the length from the literal instead of
// stopping at the first NUL.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: the pattern must match exactly at the start
  std::string_view type;
  // Takes effect only together with a mask, because Matches compares entries without one against
  // the untrimmed data. That is why "<?xml" carries a mask of all FF bytes.
  bool skip_whitespace = false;
};

using namespace std::string_view_literals;

// In the order the sniffing rules try them; the first match wins.
constexpr std::array kSignatures = {
    Signature{"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"sv, true},
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    Signature{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"sv},
};

// Tried after the signatures above and the MP4 box test.
constexpr std::array kLateSignatures = {
    Signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    Signature{"OTTO"sv, ""sv, "font/otf"sv},
    Signature{"ttcf"sv, ""sv, "font/collection"sv},
    Signature{"wOFF"sv, ""sv, "font/woff"sv},
    Signature{"wOF2"sv, ""sv, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"\x00"
              "asm"sv,
              ""sv, "application/wasm"sv},
};

// Letters must be upper case here: MatchesHtmlTag folds case only where the tag has a capital.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool Matches(const Signature& signature, std::string_view data, std::string_view trimmed) {
  if (signature.mask.empty()) return data.starts_with(signature.pattern);
  return MatchesMasked(signature.skip_whitespace ? trimmed : data, signature.pattern,
                       signature.mask);
}

}  // namespace

std::string DetectContentType(std::string_view first_bytes) {
  // substr shortens the count when there is less data, so short and empty input need no special
  // case.
  std::string_view data = first_bytes.substr(0, kSniffLength);
  std::size_t first_non_whitespace = 0;
  while (first_non_whitespace < data.size() &&
         IsWhitespace(static_cast<unsigned char>(data[first_non_whitespace]))) {
    ++first_non_whitespace;
  }
  std::string_view trimmed = data.substr(first_non_whitespace);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (const Signature& signature : kSignatures) {
    if (Matches(signature, data, trimmed)) return std::string(signature.type);
  }
  if (IsMp4(data)) return "video/mp4";
  for (const Signature& signature : kLateSignatures) {
    if (Matches(signature, data, trimmed)) return std::string(signature.type);
  }
  // Empty or all-blank content leaves trimmed empty and is reported as plain text.
  if (LooksLikeText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace fileserver
