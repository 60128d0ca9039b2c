/*
 * Runs the same XML through the expat-backed parser and the hand-written scanner, and compares
 * what each hands to its handler. Each document is packed into an in-memory archive, opened as a
 * package and streamed into a fresh recorder, whose event list is the basis of comparison. A
 * second test covers encodings, where the two parsers are meant to differ.
 */
#include "internal/spreadsheet/xml_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/spreadsheet/test_archive.h"

namespace spreadsheet {
namespace {

// Writes down every event, adjacent texts joined (parsers split text where they like).
class Recorder : public XmlHandler {
 public:
  bool StartElement(std::string_view name, const char** attributes) override {
    std::string event = "<" + std::string(name);
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
      event += " " + std::string(a[0]) + "=[" + a[1] + "]";
    }
    events_.push_back(event);
    return true;
  }
  bool EndElement(std::string_view name) override {
    events_.push_back("</" + std::string(name));
    return true;
  }
  bool Text(std::string_view text) override {
    // Markup events begin with "<", so the "text:" prefix cannot be mistaken for one; pieces "a"
    // and "b" in a row become "text:ab".
    if (events_.empty() || events_.back().rfind("text:", 0) != 0) events_.push_back("text:");
    events_.back().append(text);
    return true;
  }

  std::vector<std::string> events_;
};

struct Parsed {
  bool ok;
  std::vector<std::string> events;
};

using Parser = Status (*)(Package&, std::string_view, XmlHandler&);

Parsed Parse(Parser parser, const std::string& xml) {
  const std::string bytes = TestArchive().Add("part.xml", xml).Bytes();
  std::unique_ptr<Package> package;
  EXPECT_TRUE(Package::OpenFromMemory(bytes, 1 << 30, &package).ok());
  Recorder recorder;
  const bool ok = parser(*package, "part.xml", recorder).ok();
  // Events seen before a refusal are dropped, since the parsers may stop at different points in a
  // bad document.
  return {ok, ok ? recorder.events_ : std::vector<std::string>()};
}

// The scanner reads what expat reads and refuses what expat refuses.
TEST(XmlScanner, AgreesWithExpat) {
  const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "a&amp;é漢\r\n😀";
    return text;
  }();
  // About 3,000,000 bytes (200000 times 15), well past the 1 MiB limit on input without an event;
  // it is accepted because each chunk's events reset that count.
  const std::string many_tags = [] {
    std::string tags = "<r>";
    for (int i = 0; i < 200000; ++i) tags += "<c><v>1</v></c>";
    return tags + "</r>";
  }();
  const std::vector<std::string> documents = {
      // Read alike.
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a x=\"1\" y='2'/>",
      "\xEF\xBB\xBF<a>b</a>",
      "<x:a xmlns:x=\"urn:x\"><x:b r=\"A1\" t = \"s\" >1</x:b ></x:a>",
      "<a t=\"&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x1F600;\">&lt;&#10;&#x9;z</a>",
      "<a t=\"x\ty\nz\r\nw\">one\r\ntwo\rthree</a>",
      "<a><![CDATA[<b>&amp;\r\n]]></a>",
      "<a><!-- c --><?pi x?><b/>tail</a>",
      "<a q=\"x>y\" r='\"'>t</a>",
      "<a>" + long_text + "</a>",
      many_tags,
      // Refused alike.
      "<a><b></a></b>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a t=\"<\"/>",
      "<a>\xC3\x28</a>",
      "<a>\x01</a>",
      "<a/><b/>",
      "<a/>junk",
      "junk<a/>",
      "<a>",
      "<a",
      "<a x=\"1\" x=\"2\"/>",
      "<a x=1/>",
      "<a x=\"1\"y=\"2\"/>",
      "</a>",
      "",
      "<a>&amp</a>",
  };
  // Must grow with each readable document added, which has to go before the refused ones.
  const size_t readable = 10;  // the documents before the refused ones
  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i].substr(0, 80));
    const Parsed expat = Parse(ParseXmlPart, documents[i]);
    const Parsed scanned = Parse(ScanXmlPart, documents[i]);
    // Pins expat's verdict by position, so two parsers wrong in the same way still fail.
    EXPECT_EQ(expat.ok, i < readable);
    EXPECT_EQ(scanned.ok, expat.ok);
    EXPECT_EQ(scanned.events, expat.events);
  }
}

TEST(XmlScanner, RefusesWhatExpatWouldConvert) {
  // The declaration alone causes the refusal, before the scanner reaches the \xE9 byte.
  EXPECT_FALSE(
      Parse(ScanXmlPart, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>").ok);
  EXPECT_TRUE(Parse(ScanXmlPart, "<?xml version='1.0' encoding='utf-8'?><a>x</a>").ok);
}

}  // namespace
}  // namespace spreadsheet
