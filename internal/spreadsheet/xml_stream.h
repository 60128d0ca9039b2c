#pragma once

// Reading the XML parts of a workbook as a stream of elements and text, holding no more of a
// part than the piece at hand. Private to the spreadsheet room.
//
// Failures: malformed XML, a document type or entity declaration, or a token longer than any a
// real part holds is Invalid, its message beginning with the part's name ("xl/workbook.xml: ");
// a handler's own failure (see XmlHandler::Fail) is passed on with the same prefix and its code
// kept. A parse is used by one thread; handler is called on it, in document order, and is never
// kept beyond the call.

#include <string>
#include <string_view>

#include "internal/spreadsheet/package.h"
#include "internal/status/status.h"

namespace spreadsheet {

// XmlHandler receives the elements of one XML part as the part streams past. Element and
// attribute names arrive without their namespace prefix, so "x:row" and "row" look alike.
// Extension lists (extLst) and all they hold are left out: their elements belong to other
// namespaces even where their names match the main ones.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;

  // attributes is the parser's null-terminated list of name, value, name, value...
  // Each call returns false to stop the parse, having recorded the reason with Fail.
  virtual bool StartElement(std::string_view name, const char** attributes) = 0;
  virtual bool EndElement(std::string_view /*name*/) { return true; }
  virtual bool Text(std::string_view /*text*/) { return true; }

  const Status& failure() const { return failure_; }

 protected:
  // Records bad input described by message.
  bool Fail(std::string message) { return Fail(Status::Invalid(std::move(message))); }
  // Records failure as it is, such as one handed back by a caller's sink.
  bool Fail(Status failure) {
    failure_ = std::move(failure);
    return false;
  }

 private:
  Status failure_;
};

// The name without its namespace prefix: "r:id" gives "id".
std::string_view LocalName(const char* name);

// The value of the attribute with the given name (prefix ignored), or nullptr.
const char* FindAttribute(const char** attributes, std::string_view name);

// Streams the named part of package through handler. A document type declaration is refused,
// which rules out entity expansion of every kind.
Status ParseXmlPart(Package& package, std::string_view part_name, XmlHandler& handler);

// The same for a part in UTF-8 of plain markup (elements, attributes, text, character data
// sections, comments, the XML declaration), such as a worksheet or the shared strings, several
// times faster than ParseXmlPart: it refuses what that refuses, and also a part in another
// encoding.
Status ScanXmlPart(Package& package, std::string_view part_name, XmlHandler& handler);

}  // namespace spreadsheet
