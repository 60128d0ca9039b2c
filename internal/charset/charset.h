#pragma once

// Character sets of uploaded text files: telling which one a file is written in, and turning it
// into UTF-8. The charsets are those spreadsheet programs save text in: UTF-8 (with or without a
// byte-order mark), UTF-16 LE and BE (by their byte-order mark), GB18030 (which reads GBK and
// GB2312), Big5, Shift_JIS, EUC-JP, EUC-KR and windows-1252 (which reads Latin-1). Detection is
// uchardet's, decoding glibc's iconv. Nothing here keeps state: any thread may call at once.

#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace charset {

// How sure a detection is.
enum class Certainty {
  // A byte-order mark, or the whole content is valid UTF-8 (plain ASCII included).
  kCertain,
  // The detector names a charset, and the whole content decodes in it.
  kLikely,
  // The detector names none of the charsets above, or one the content does not decode in: the
  // user is to pick among the candidates.
  kUnsure,
};

// "certain", "likely" or "unsure".
std::string_view CertaintyName(Certainty certainty);

struct Detection {
  // The charset's name as Names() lists it; when unsure, the first candidate, or "" when the
  // content decodes in none.
  std::string name;
  Certainty certainty = Certainty::kUnsure;
  // The content starts with the byte-order mark of name.
  bool byte_order_mark = false;
  // Every charset of Names() that the whole content decodes in, name first, then in the order of
  // Names(); name alone when certain (a byte-order mark decides, and valid UTF-8 is UTF-8).
  std::vector<std::string> candidates;
};

// Detects the charset of content, a whole file.
Detection Detect(std::string_view content);

// The charsets Decode reads, by the names Detect gives: "UTF-8", "UTF-16LE", "UTF-16BE",
// "GB18030", "Big5", "Shift_JIS", "EUC-JP", "EUC-KR", "windows-1252".
const std::vector<std::string_view>& Names();

// The name of Names() that name stands for, in any letter case and by common aliases ("gbk",
// "cp936", "big5", "cp950", "sjis", "cp932", "euc-kr", "cp949", "latin-1", "iso-8859-1",
// "cp1252", "utf-8-sig", "utf-16le"...); "" when it names none.
std::string_view Canonical(std::string_view name);

// Converts content from charset (a name of Names()) to UTF-8 in *utf8. A byte-order mark of
// UTF-8 or UTF-16 at the start is dropped; for UTF-16 the mark decides the byte order. A byte
// sequence that is not of the charset fails as Invalid, in plain words: "line 3, column 7: the
// bytes E9 62 are not GB18030 text"; *utf8 is then unspecified.
Status Decode(std::string_view content, std::string_view charset, std::string* utf8);
// As Decode, without copying text that is UTF-8 already: *text is then content itself (after its
// byte-order mark), else the conversion, held in *converted.
Status DecodeView(std::string_view content, std::string_view charset, std::string* converted,
                  std::string_view* text);

// The text the plain import reads: content itself when it is valid UTF-8 (a byte-order mark
// included); else, when a byte-order mark or the detector names a charset other than GB18030
// with certainty or likelihood and the content decodes in it, that decoding in *converted; else
// the decoding from GB18030 in *converted when that succeeds; else content unchanged.
std::string_view PlainImportText(std::string_view content, std::string* converted);

}  // namespace charset
