#include "internal/spreadsheet/xml_stream.h"

#include <expat.h>

#include <exception>
#include <memory>

namespace spreadsheet {
namespace {

// Spreadsheet parts nest a handful of elements deep and hold no token longer than a long cell
// text. The parser keeps every open element in memory, and it holds the token it is on whole,
// scanning it again from its start each time more input arrives; so deeper nesting, or a long
// stretch of input without any event, is refused before it costs much memory or time.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxBytesWithoutEvent = size_t{1} << 20;
// Extensions (extLst) carry elements of other namespaces, some named like the main ones (Excel's
// x15:workbookPr): no reader here wants them, so they never reach a handler.
constexpr std::string_view kExtensionList = "extLst";

struct ParseContext {
  XML_Parser parser;
  XmlHandler* handler;
  bool stopped = false;
  const char* refusal = nullptr;  // why the document itself, or the handler's work, failed
  int depth = 0;
  int extension_depth = 0;  // depth of the open extLst element, 0 outside one
  bool saw_event = false;

  void StopUnless(bool go_on) {
    if (go_on || stopped) return;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void Refuse(ParseContext* context, const char* why) {
  if (context->stopped) return;
  context->refusal = why;
  context->stopped = true;
  XML_StopParser(context->parser, XML_FALSE);
}

// Runs one handler call. No exception may unwind through the parser's C frames, so one thrown
// by the handler (memory exhausted) ends the parse as a failure instead.
template <typename Call>
void Deliver(void* data, Call call) {
  auto* context = static_cast<ParseContext*>(data);
  if (context->stopped) return;
  try {
    context->StopUnless(call(*context->handler));
  } catch (const std::exception&) {
    Refuse(context, "out of memory");
  }
}

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<ParseContext*>(data);
  if (++context->depth > kMaxDepth) {
    Refuse(context, "elements nest too deeply");
    return;
  }
  context->saw_event = true;
  if (context->extension_depth != 0) return;
  const std::string_view local = LocalName(name);
  if (local == kExtensionList) {
    context->extension_depth = context->depth;
    return;
  }
  Deliver(data, [&](XmlHandler& h) { return h.StartElement(local, attributes); });
}

void OnEnd(void* data, const XML_Char* name) {
  auto* context = static_cast<ParseContext*>(data);
  context->saw_event = true;
  if (context->extension_depth != 0) {
    if (context->depth-- == context->extension_depth) context->extension_depth = 0;
    return;
  }
  --context->depth;
  Deliver(data, [&](XmlHandler& h) { return h.EndElement(LocalName(name)); });
}

void OnText(void* data, const XML_Char* text, int length) {
  auto* context = static_cast<ParseContext*>(data);
  context->saw_event = true;
  if (context->extension_depth != 0) return;
  Deliver(data, [&](XmlHandler& h) { return h.Text(std::string_view(text, length)); });
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Refuse(static_cast<ParseContext*>(data), "document type declarations are not accepted");
}

void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  Refuse(static_cast<ParseContext*>(data), "entity declarations are not accepted");
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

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
  if (!parser) return Status::Error("out of memory creating the XML parser");
  ParseContext context{parser.get(), &handler};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);

  auto failure = [&]() -> Status {
    std::string where = std::string(part_name) + ": ";
    if (context.refusal) return Status::Error(where + context.refusal);
    if (!handler.failure().ok()) return Status::Error(where + handler.failure().message());
    return Status::Error(where + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())));
  };
  size_t bytes_without_event = 0;
  auto feed = [&](std::string_view chunk, bool last) -> Status {
    if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()), last) !=
        XML_STATUS_OK) {
      return failure();
    }
    bytes_without_event = context.saw_event ? 0 : bytes_without_event + chunk.size();
    context.saw_event = false;
    if (bytes_without_event > kMaxBytesWithoutEvent) {
      return Status::Error(std::string(part_name) + ": an XML token is too long");
    }
    return Status::OK();
  };
  Status read =
      package.ReadPart(part_name, [&](std::string_view chunk) { return feed(chunk, false); });
  if (!read.ok()) return read;
  return feed({}, true);
}

}  // namespace spreadsheet
