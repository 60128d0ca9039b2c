#include "internal/spreadsheet/xml_stream.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/spreadsheet/text.h"

namespace spreadsheet {
namespace {

// Spreadsheet parts nest a handful of elements deep and hold no token longer than a long cell
// text. A parser keeps every open element in memory and holds the token it is on whole; so
// deeper nesting, or a long stretch of input without any event, is refused before it costs much
// memory or time.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxBytesWithoutEvent = size_t{1} << 20;
// Extensions (extLst) carry elements of other namespaces, some named like the main ones (Excel's
// x15:workbookPr): no reader here wants them, so they never reach a handler.
constexpr std::string_view kExtensionList = "extLst";

// Passes a parser's events on to the handler: counts the depth, leaves extensions out, and turns
// an exception thrown by the handler (memory exhausted) into a failure, as none may unwind
// through a parser. Each call returns false once the parse must stop.
class Events {
 public:
  explicit Events(XmlHandler& handler) : handler_(handler) {}

  bool Start(const char* name, const char** attributes) {
    if (stopped_) return false;
    saw_event_ = true;
    if (++depth_ > kMaxDepth) return Refuse("elements nest too deeply");
    if (extension_depth_ != 0) return true;
    const std::string_view local = LocalName(name);
    if (local == kExtensionList) {
      extension_depth_ = depth_;
      return true;
    }
    return Deliver([&] { return handler_.StartElement(local, attributes); });
  }

  bool End(const char* name) {
    if (stopped_) return false;
    saw_event_ = true;
    if (extension_depth_ != 0) {
      if (depth_-- == extension_depth_) extension_depth_ = 0;
      return true;
    }
    --depth_;
    return Deliver([&] { return handler_.EndElement(LocalName(name)); });
  }

  bool Text(std::string_view text) {
    if (stopped_) return false;
    saw_event_ = true;
    if (extension_depth_ != 0) return true;
    return Deliver([&] { return handler_.Text(text); });
  }

  bool Refuse(const char* why) {
    if (!stopped_) refusal_ = why;
    stopped_ = true;
    return false;
  }

  bool stopped() const { return stopped_; }

  // Whether an event came since the last call.
  bool TakeSawEvent() { return std::exchange(saw_event_, false); }

  // Why the parse stopped: the document's refusal, or the handler's failure.
  Status Failure(std::string_view part_name) const {
    std::string where = std::string(part_name) + ": ";
    if (refusal_) return Status::Invalid(where + refusal_);
    return handler_.failure().WithPrefix(where);
  }

 private:
  template <typename Call>
  bool Deliver(Call call) {
    try {
      if (call()) return true;
      stopped_ = true;
      return false;
    } catch (const std::exception&) {
      return Refuse("out of memory");
    }
  }

  XmlHandler& handler_;
  bool stopped_ = false;
  const char* refusal_ = nullptr;
  int depth_ = 0;
  int extension_depth_ = 0;  // depth of the open extLst element, 0 outside one
  bool saw_event_ = false;
};

// ---------------------------------------------------------------------------------------------
// Expat.

struct ExpatContext {
  XML_Parser parser;
  Events events;

  void StopUnless(bool go_on) {
    if (!go_on) XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<ExpatContext*>(data);
  context->StopUnless(context->events.Start(name, attributes));
}

void OnEnd(void* data, const XML_Char* name) {
  auto* context = static_cast<ExpatContext*>(data);
  context->StopUnless(context->events.End(name));
}

void OnText(void* data, const XML_Char* text, int length) {
  auto* context = static_cast<ExpatContext*>(data);
  context->StopUnless(context->events.Text(std::string_view(text, length)));
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* context = static_cast<ExpatContext*>(data);
  context->StopUnless(context->events.Refuse("document type declarations are not accepted"));
}

void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* context = static_cast<ExpatContext*>(data);
  context->StopUnless(context->events.Refuse("entity declarations are not accepted"));
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// ---------------------------------------------------------------------------------------------
// The scanner.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Well-formed UTF-8 without the control characters XML 1.0 forbids.
bool ValidXmlText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = bytes[i];
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      ++i;
      continue;
    }
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || b > 0xF4 || text.size() - i < length) return false;
    uint32_t code = b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

// Appends raw character data to out as XML reads it: references replaced, line breaks made
// "\n", and in attribute values every blank a space. False for a bad reference or character.
bool DecodeCharacterData(std::string_view raw, bool attribute, std::string* out) {
  if (!ValidXmlText(raw)) return false;
  // Most data holds nothing to replace.
  const bool plain = std::none_of(raw.begin(), raw.end(), [attribute](char c) {
    return c == '&' || c == '<' || c == '\r' || (attribute && (c == '\n' || c == '\t'));
  });
  if (plain) {
    out->append(raw);
    return true;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out->push_back(attribute ? ' ' : '\n');
    } else if (attribute && (c == '\n' || c == '\t')) {
      out->push_back(' ');
    } else if (c == '<') {
      return false;
    } else if (c != '&') {
      out->push_back(c);
    } else {
      const size_t semicolon = raw.find(';', i);
      if (semicolon == std::string_view::npos) return false;
      const std::string_view name = raw.substr(i + 1, semicolon - i - 1);
      i = semicolon;
      if (name == "lt") {
        out->push_back('<');
      } else if (name == "gt") {
        out->push_back('>');
      } else if (name == "amp") {
        out->push_back('&');
      } else if (name == "quot") {
        out->push_back('"');
      } else if (name == "apos") {
        out->push_back('\'');
      } else if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        uint32_t code = 0;
        if (digits.empty() || digits.size() > 8) return false;
        for (char d : digits) {
          const int value = hex ? ascii::HexDigitValue(d) : d >= '0' && d <= '9' ? d - '0' : -1;
          if (value < 0) return false;
          code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
        }
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                             (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) ||
                             (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed) return false;
        AppendUtf8(code, out);
      } else {
        return false;  // no entity is declared, so no other name means anything
      }
    }
  }
  return true;
}

// Tokenizes a part of simple markup as it streams past, holding only the token it is on.
class Scanner {
 public:
  explicit Scanner(Events& events) : events_(events) {}

  // Scans what can be scanned of the input so far; false when the parse must stop.
  bool Feed(std::string_view chunk, bool last) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    buffer_.append(chunk);
    if (!started_) {
      if (buffer_.size() < 3 && !last) return true;
      if (std::string_view(buffer_).starts_with("\xEF\xBB\xBF")) consumed_ = 3;  // byte-order mark
      started_ = true;
    }
    while (consumed_ < buffer_.size()) {
      const size_t before = consumed_;
      if (!Step(last)) return false;
      if (consumed_ == before) break;  // the token goes on in the next chunk
    }
    if (last) {
      if (consumed_ < buffer_.size()) return Malformed("unclosed token");
      if (!open_.empty() || !saw_root_) return Malformed("no element found");
    }
    return true;
  }

 private:
  bool Malformed(const char* why) { return events_.Refuse(why); }

  std::string_view Rest() const { return std::string_view(buffer_).substr(consumed_); }

  // Consumes one token, or nothing when it is not complete yet (unless last).
  bool Step(bool last) {
    const std::string_view rest = Rest();
    if (rest.front() != '<') return TextRun(rest, last);
    if (rest.size() < 2) return last ? Malformed("unclosed token") : true;
    switch (rest[1]) {
      case '?':
        return Skip(rest, "?>", last);
      case '/':
        return EndTag(rest, last);
      case '!':
        if (rest.starts_with("<!--")) return Skip(rest, "-->", last);
        if (rest.starts_with("<![CDATA[")) return CharacterDataSection(rest, last);
        if (rest.size() < 9 && !last) return true;
        if (rest.starts_with("<!DOCTYPE")) {
          return events_.Refuse("document type declarations are not accepted");
        }
        return Malformed("syntax error");
      default:
        return StartTag(rest, last);
    }
  }

  bool TextRun(std::string_view rest, bool last) {
    size_t end = rest.find('<');
    if (end == std::string_view::npos) {
      end = rest.size();
      if (!last) {
        // Keep a reference or a "\r" cut by the chunk's end for the next chunk,
        const size_t amp = rest.rfind('&');
        if (amp != std::string_view::npos && rest.find(';', amp) == std::string_view::npos) {
          end = amp;
        }
        if (end > 0 && rest[end - 1] == '\r') --end;
        // and a character cut in its UTF-8 bytes.
        for (size_t back = 1; back <= 3 && back <= end; ++back) {
          const auto byte = static_cast<unsigned char>(rest[end - back]);
          if ((byte & 0xC0) == 0x80) continue;
          const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
          if (length > back) end -= back;
          break;
        }
        if (end == 0) return true;
      }
    }
    const std::string_view raw = rest.substr(0, end);
    consumed_ += end;
    text_.clear();
    if (!DecodeCharacterData(raw, false, &text_)) return Malformed("not well-formed text");
    if (open_.empty()) {
      for (char c : text_) {
        if (!IsSpace(c)) return Malformed("text outside the document element");
      }
      return true;
    }
    return events_.Text(text_);
  }

  bool Skip(std::string_view rest, std::string_view terminator, bool last) {
    const size_t end = rest.find(terminator, 2);
    if (end == std::string_view::npos) return last ? Malformed("unclosed token") : true;
    if (rest.starts_with("<?xml") && !DeclaresUtf8(rest.substr(0, end))) {
      return Malformed("the part is not in UTF-8");
    }
    consumed_ += end + terminator.size();
    return true;
  }

  // An XML declaration without an encoding, or with UTF-8.
  static bool DeclaresUtf8(std::string_view declaration) {
    const size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return true;
    std::string_view value = declaration.substr(at + 8);
    while (!value.empty() && (IsSpace(value.front()) || value.front() == '=')) {
      value.remove_prefix(1);
    }
    if (value.empty()) return false;
    value.remove_prefix(1);
    return ascii::EqualsIgnoreCase(value.substr(0, 5), "utf-8") && value.size() > 5 &&
           (value[5] == '"' || value[5] == '\'');
  }

  bool CharacterDataSection(std::string_view rest, bool last) {
    const size_t end = rest.find("]]>", 9);
    if (end == std::string_view::npos) return last ? Malformed("unclosed token") : true;
    if (open_.empty()) return Malformed("text outside the document element");
    const std::string_view raw = rest.substr(9, end - 9);
    if (!ValidXmlText(raw)) return Malformed("not well-formed text");
    text_.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        text_.push_back('\n');
      } else {
        text_.push_back(raw[i]);
      }
    }
    consumed_ += end + 3;
    return events_.Text(text_);
  }

  // The name at the start of s: up to a blank, "/", ">" or "=".
  static size_t NameLength(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && !IsSpace(s[n]) && s[n] != '/' && s[n] != '>' && s[n] != '=' &&
           s[n] != '<' && s[n] != '"' && s[n] != '\'') {
      ++n;
    }
    return n;
  }

  bool EndTag(std::string_view rest, bool last) {
    const size_t close = rest.find('>');
    if (close == std::string_view::npos) return last ? Malformed("unclosed token") : true;
    const std::string_view inside = rest.substr(2, close - 2);
    const size_t length = NameLength(inside);
    for (char c : inside.substr(length)) {
      if (!IsSpace(c)) return Malformed("not well-formed end tag");
    }
    if (open_.empty() || open_.back() != inside.substr(0, length)) {
      return Malformed("mismatched tag");
    }
    name_.assign(open_.back());
    open_.pop_back();
    consumed_ += close + 1;
    return events_.End(name_.c_str());
  }

  bool StartTag(std::string_view rest, bool last) {
    // The tag ends at the first ">" outside quotes.
    size_t close = rest.find('>', 1);
    for (size_t from = 1; close != std::string_view::npos;) {
      const size_t quote = rest.substr(0, close).find_first_of("\"'", from);
      if (quote == std::string_view::npos) break;
      const size_t quote_end = rest.find(rest[quote], quote + 1);
      if (quote_end == std::string_view::npos) {
        close = std::string_view::npos;
        break;
      }
      from = quote_end + 1;
      if (quote_end > close) close = rest.find('>', from);
    }
    if (close == std::string_view::npos) return last ? Malformed("unclosed token") : true;
    if (open_.empty() && saw_root_) return Malformed("junk after document element");
    std::string_view inside = rest.substr(1, close - 1);
    const bool empty = !inside.empty() && inside.back() == '/';
    if (empty) inside.remove_suffix(1);

    const size_t name_length = NameLength(inside);
    if (name_length == 0) return Malformed("not well-formed start tag");
    // Names and values live in one arena, each ended by a NUL, for the handler's pointers.
    arena_.clear();
    arena_.append(inside.substr(0, name_length)).push_back('\0');
    std::vector<size_t>& offsets = attribute_offsets_;
    offsets.clear();
    std::string_view attributes = inside.substr(name_length);
    while (true) {
      const size_t blanks = attributes.size();
      while (!attributes.empty() && IsSpace(attributes.front())) attributes.remove_prefix(1);
      if (attributes.empty()) break;
      if (blanks == attributes.size()) return Malformed("not well-formed start tag");
      const size_t length = NameLength(attributes);
      if (length == 0) return Malformed("not well-formed attribute");
      const std::string_view name = attributes.substr(0, length);
      attributes.remove_prefix(length);
      while (!attributes.empty() && IsSpace(attributes.front())) attributes.remove_prefix(1);
      if (attributes.empty() || attributes.front() != '=') {
        return Malformed("not well-formed attribute");
      }
      attributes.remove_prefix(1);
      while (!attributes.empty() && IsSpace(attributes.front())) attributes.remove_prefix(1);
      if (attributes.empty() || (attributes.front() != '"' && attributes.front() != '\'')) {
        return Malformed("not well-formed attribute");
      }
      const size_t end = attributes.find(attributes.front(), 1);
      const std::string_view value = attributes.substr(1, end - 1);
      attributes.remove_prefix(end + 1);
      for (size_t k = 0; k < offsets.size(); k += 2) {
        if (std::string_view(arena_.data() + offsets[k]) == name) {
          return Malformed("duplicate attribute");
        }
      }
      offsets.push_back(arena_.size());
      arena_.append(name).push_back('\0');
      offsets.push_back(arena_.size());
      if (!DecodeCharacterData(value, true, &arena_)) return Malformed("not well-formed attribute");
      arena_.push_back('\0');
    }
    pointers_.clear();
    for (size_t offset : offsets) pointers_.push_back(arena_.data() + offset);
    pointers_.push_back(nullptr);

    consumed_ += close + 1;
    saw_root_ = true;
    const std::string_view name = inside.substr(0, name_length);
    if (!empty) open_.emplace_back(name);
    if (!events_.Start(arena_.c_str(), pointers_.data())) return false;
    if (!empty) return true;
    name_.assign(name);
    return events_.End(name_.c_str());
  }

  Events& events_;
  std::string buffer_;
  size_t consumed_ = 0;
  bool started_ = false;
  std::vector<std::string> open_;  // names of the open elements
  bool saw_root_ = false;
  // Reused for each token.
  std::string text_;
  std::string name_;
  std::string arena_;
  std::vector<size_t> attribute_offsets_;
  std::vector<const char*> pointers_;
};

// Feeds the part to a parser chunk by chunk and then once more as its end, refusing a stretch
// of input without any event longer than a real part holds.
template <typename Feed>
Status StreamPart(Package& package, std::string_view part_name, Events& events, Feed feed) {
  size_t bytes_without_event = 0;
  auto feed_chunk = [&](std::string_view chunk, bool last) -> Status {
    if (Status status = feed(chunk, last); !status.ok()) return status;
    bytes_without_event = events.TakeSawEvent() ? 0 : bytes_without_event + chunk.size();
    if (bytes_without_event > kMaxBytesWithoutEvent) {
      return Status::Invalid(std::string(part_name) + ": an XML token is too long");
    }
    return Status::OK();
  };
  Status read = package.ReadPart(part_name,
                                 [&](std::string_view chunk) { return feed_chunk(chunk, false); });
  if (!read.ok()) return read;
  return feed_chunk({}, true);
}

}  // namespace

std::string_view LocalName(const char* name) {
  const char* local = name;
  const char* end = name;
  for (; *end != '\0'; ++end) {
    if (*end == ':') local = end + 1;
  }
  return std::string_view(local, end - local);
}

const char* FindAttribute(const char** attributes, std::string_view name) {
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (LocalName(a[0]) == name) return a[1];
  }
  return nullptr;
}

Status ParseXmlPart(Package& package, std::string_view part_name, XmlHandler& handler) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return Status::IoError("out of memory creating the XML parser");
  ExpatContext context{parser.get(), Events(handler)};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);

  return StreamPart(package, part_name, context.events, [&](std::string_view chunk, bool last) {
    if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()), last) ==
        XML_STATUS_OK) {
      return Status::OK();
    }
    if (context.events.stopped()) return context.events.Failure(part_name);
    return Status::Invalid(std::string(part_name) + ": " +
                           XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                           std::to_string(XML_GetCurrentLineNumber(parser.get())));
  });
}

Status ScanXmlPart(Package& package, std::string_view part_name, XmlHandler& handler) {
  Events events(handler);
  Scanner scanner(events);
  return StreamPart(package, part_name, events, [&](std::string_view chunk, bool last) {
    return scanner.Feed(chunk, last) ? Status::OK() : events.Failure(part_name);
  });
}

}  // namespace spreadsheet
