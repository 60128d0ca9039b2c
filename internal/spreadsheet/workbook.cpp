/*
 * Opens a workbook package and reads its sheets by name. Opening goes through Rep::Open and Load,
 * which follow the relationships from the package root to the workbook part and from there to the
 * sheets, styles and shared strings. The first ReadRows call then loads the strings and number
 * formats through LoadCellData, and later calls reuse them. Each read hands the sheet's part and a
 * CellContext over that data to ReadSheetRows, which streams the rows to the caller's sink. The
 * XML handlers in the unnamed namespace each turn one kind of part into plain data for Rep.
 */
#include "internal/spreadsheet/workbook.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include "internal/spreadsheet/number_format.h"
#include "internal/spreadsheet/package.h"
#include "internal/spreadsheet/sheet.h"
#include "internal/spreadsheet/text.h"
#include "internal/spreadsheet/xml_stream.h"

namespace spreadsheet {
namespace {

// A bound that no genuine import reaches but that keeps a hostile workbook from occupying the
// machine: uncompressed bytes read from the archive (parsing costs about a second per 20 MB,
// and 256 MiB of sheet XML is some 750,000 rows).
constexpr uint64_t kByteBudget = uint64_t{256} << 20;

// ---------------------------------------------------------------------------------------------
// Part names.

std::string_view PartFolder(std::string_view part) {
  // The folder keeps its trailing slash, so a file name can be appended directly:
  // "xl/workbook.xml" gives "xl/". A part at the root gives an empty folder.
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part stands for the package
// itself and gives "_rels/.rels".
std::string RelationshipsPartOf(std::string_view part) {
  std::string_view folder = PartFolder(part);
  std::string rels(folder);
  rels.append("_rels/").append(part.substr(folder.size())).append(".rels");
  return rels;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    // Comparing the end pointer makes sure that both characters after the percent sign are hex
    // digits. Otherwise the sign is copied as it stands and the characters after it are handled
    // one by one.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      // Backslashes become slashes so that ResolveTarget splits such targets into folders too.
      out.push_back(s[i] == '\\' ? '/' : s[i]);
    }
  }
  return out;
}

// The archive path a relationship target names: absolute from the package root, or relative to
// the folder of the part that holds the relationship.
std::string ResolveTarget(std::string_view source_part, std::string_view target) {
  // From "xl/workbook.xml", the target "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml",
  // "../docs/a.xml" gives "docs/a.xml" and "/xl/styles.xml" gives "xl/styles.xml".
  std::string decoded = PercentDecode(target);
  std::string path = !decoded.empty() && decoded[0] == '/'
                         ? decoded
                         : std::string(PartFolder(source_part)) + decoded;
  // The segments are views into path, which must stay unchanged until they are joined.
  std::vector<std::string_view> segments;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skipping empty segments also drops the leading slash of an absolute target, as the resolved
    // names carry none.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the result cannot climb above
      // the package.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string resolved;
  for (std::string_view segment : segments) {
    if (!resolved.empty()) resolved.push_back('/');
    resolved.append(segment);
  }
  return resolved;
}

// ---------------------------------------------------------------------------------------------
// Package parts.

struct Relationship {
  std::string id;
  std::string type;    // last segment of the type URI, the same in transitional and strict files
  std::string target;  // resolved part name
};

class RelationshipsReader : public XmlHandler {
 public:
  RelationshipsReader(std::string_view source_part, std::vector<Relationship>* relationships)
      : source_part_(source_part), relationships_(*relationships) {}

  bool StartElement(std::string_view name, const char** attributes) override {
    if (name != "Relationship") return true;
    const char* id = FindAttribute(attributes, "Id");
    const char* type = FindAttribute(attributes, "Type");
    const char* target = FindAttribute(attributes, "Target");
    const char* mode = FindAttribute(attributes, "TargetMode");
    // External targets name nothing inside the archive, and an incomplete relationship cannot be
    // followed. Both are passed over without failing the parse.
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return true;
    std::string_view type_uri(type);
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is the type.
    relationships_.push_back({id, std::string(type_uri.substr(type_uri.rfind('/') + 1)),
                              ResolveTarget(source_part_, target)});
    return true;
  }

 private:
  // A view, so the part name given to the constructor must outlive the reader.
  std::string_view source_part_;
  std::vector<Relationship>& relationships_;
};

// The relationships of a part; none when the part has no relationships part.
Status ReadRelationships(Package& package, std::string_view source_part,
                         std::vector<Relationship>* relationships) {
  std::string rels_part = RelationshipsPartOf(source_part);
  if (!package.HasPart(rels_part)) return Status::OK();
  RelationshipsReader reader(source_part, relationships);
  return ParseXmlPart(package, rels_part, reader);
}

// The first relationship of the type wins. The pointer leads into the vector and holds only while
// the vector is unchanged; it is null when no relationship has the type.
const Relationship* FindByType(const std::vector<Relationship>& relationships,
                               std::string_view type) {
  for (const Relationship& r : relationships) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

class WorkbookPartReader : public XmlHandler {
 public:
  bool StartElement(std::string_view name, const char** attributes) override {
    if (name == "workbookPr") {
      const char* date1904 = FindAttribute(attributes, "date1904");
      date1904_ =
          date1904 && (std::string_view(date1904) == "1" || std::string_view(date1904) == "true");
    } else if (name == "sheet") {
      const char* sheet_name = FindAttribute(attributes, "name");
      const char* id = FindAttribute(attributes, "id");
      // A missing name or id becomes an empty string rather than dropping the sheet. With an id
      // that matches no relationship, Load still lists the sheet but gives it no part.
      sheets_.push_back({DecodeEscapes(sheet_name ? sheet_name : ""), id ? id : ""});
    }
    return true;
  }

  bool date1904() const { return date1904_; }
  std::vector<SheetEntry>& sheets() { return sheets_; }

 private:
  bool date1904_ = false;
  std::vector<SheetEntry> sheets_;
};

class StylesReader : public XmlHandler {
 public:
  bool StartElement(std::string_view name, const char** attributes) override {
    if (name == "cellXfs") {
      // Style parts also hold xf elements under cellStyleXfs. Cells index only those of cellXfs,
      // so the others must not be counted.
      in_cell_formats_ = true;
    } else if (name == "numFmt") {
      const char* id = FindAttribute(attributes, "numFmtId");
      const char* code = FindAttribute(attributes, "formatCode");
      uint32_t number = 0;
      if (id && code && ParseUnsigned(id, &number)) custom_codes_[number] = code;
    } else if (name == "xf" && in_cell_formats_) {
      const char* id = FindAttribute(attributes, "numFmtId");
      uint32_t number = 0;
      // An xf without a readable id still gets an entry, with id 0 for General. Skipping it would
      // shift the index of the styles after it.
      if (!id || !ParseUnsigned(id, &number)) number = 0;
      style_format_ids_.push_back(number);
    }
    return true;
  }

  bool EndElement(std::string_view name) override {
    if (name == "cellXfs") in_cell_formats_ = false;
    return true;
  }

  const std::map<uint32_t, std::string>& custom_codes() const { return custom_codes_; }
  const std::vector<uint32_t>& style_format_ids() const { return style_format_ids_; }

 private:
  bool in_cell_formats_ = false;
  std::map<uint32_t, std::string> custom_codes_;
  std::vector<uint32_t> style_format_ids_;
};

// Collects the text of <t> elements inside each string item, leaving out phonetic runs (<rPh>),
// within the memory limit of the read.
class SharedStringsReader : public XmlHandler {
 public:
  SharedStringsReader(uint64_t max_bytes, SharedStrings* strings)
      : max_bytes_(max_bytes), strings_(*strings) {}

  bool StartElement(std::string_view name, const char**) override {
    if (name == "si") {
      in_item_ = true;
      item_.Reset();
    } else if (in_item_) {
      item_.Start(name);
    }
    return true;
  }

  bool EndElement(std::string_view name) override {
    if (name == "si" && in_item_) {
      in_item_ = false;
      // Empty items are added as well, because cells refer to shared strings by their position.
      if (!strings_.Add(item_.Take(), max_bytes_)) {
        return Fail("the shared strings exceed the memory limit");
      }
      return true;
    }
    if (in_item_) item_.End(name);
    return true;
  }

  bool Text(std::string_view text) override {
    if (!in_item_) return true;
    item_.Text(text);
    // Checked as the text arrives, so one very long item is stopped while it is being collected
    // and not only when Add sees it whole.
    return WithinMemoryLimit();
  }

 private:
  bool WithinMemoryLimit() {
    return strings_.bytes() + item_.size() <= max_bytes_ ||
           Fail("the shared strings exceed the memory limit");
  }

  const uint64_t max_bytes_;
  SharedStrings& strings_;
  bool in_item_ = false;
  StringItemText item_;
};

}  // namespace

// The state behind a Workbook. Load fills the fields down to date_system on opening; LoadCellData
// fills the rest on the first read. sheet_names and sheet_parts run in parallel, so an entry must
// be added to both or to neither.
struct Workbook::Rep {
  std::unique_ptr<Package> package;
  std::vector<std::string> sheet_names;
  std::vector<std::string> sheet_parts;  // empty where a sheet's part cannot be found
  std::string styles_part;
  std::string shared_strings_part;
  DateSystem date_system = DateSystem::k1900;

  bool cell_data_loaded = false;
  SharedStrings shared_strings;
  std::vector<NumberFormat> formats;    // distinct formats, General first
  std::vector<uint32_t> style_formats;  // cell style index to its entry in formats

  using PackageOpener = std::function<Status(std::unique_ptr<Package>*)>;
  static Status Open(const PackageOpener& open_package, std::unique_ptr<Workbook>* workbook);

  Status Load();
  Status LoadCellData(uint64_t max_bytes);
};

Status Workbook::Rep::Load() {
  std::vector<Relationship> package_relationships;
  Status status = ReadRelationships(*package, "", &package_relationships);
  if (!status.ok()) return status;
  const Relationship* office_document = FindByType(package_relationships, "officeDocument");
  // A package without an officeDocument relationship may still have its workbook at the usual
  // place, so that is tried before giving up.
  std::string workbook_part = office_document ? office_document->target : "xl/workbook.xml";
  if (!package->HasPart(workbook_part)) {
    return Status::Invalid("the archive holds no workbook part");
  }

  WorkbookPartReader workbook_reader;
  status = ParseXmlPart(*package, workbook_part, workbook_reader);
  if (!status.ok()) return status;
  date_system = workbook_reader.date1904() ? DateSystem::k1904 : DateSystem::k1900;

  std::vector<Relationship> relationships;
  status = ReadRelationships(*package, workbook_part, &relationships);
  if (!status.ok()) return status;
  std::unordered_map<std::string_view, const Relationship*> by_id;
  // The map holds views and pointers into relationships, which must not change from here on. Where
  // an id occurs twice, emplace keeps the first.
  for (const Relationship& r : relationships) by_id.emplace(r.id, &r);
  for (SheetEntry& sheet : workbook_reader.sheets()) {
    auto found = by_id.find(sheet.relationship_id);
    const Relationship* target = found == by_id.end() ? nullptr : found->second;
    // A chart sheet has no rows of cells, so it is left out of the names as well as the parts.
    if (target && target->type == "chartsheet") continue;
    sheet_names.push_back(std::move(sheet.name));
    sheet_parts.push_back(target ? target->target : "");
  }
  // Falls back to the usual file name in the workbook part's folder, as in "xl/styles.xml". The
  // part may not exist; LoadCellData checks for it before reading.
  auto part_of_type = [&](std::string_view type, std::string_view usual_name) {
    const Relationship* r = FindByType(relationships, type);
    return r ? r->target : std::string(PartFolder(workbook_part)) + std::string(usual_name);
  };
  styles_part = part_of_type("styles", "styles.xml");
  shared_strings_part = part_of_type("sharedStrings", "sharedStrings.xml");
  return Status::OK();
}

// Does its work once per workbook. A workbook without a strings or styles part is accepted and
// simply has no shared strings or no style entries.
Status Workbook::Rep::LoadCellData(uint64_t max_bytes) {
  if (cell_data_loaded) return Status::OK();
  // Strings are collected in a local and moved into the member at the end, just before the flag is
  // set. A load that fails midway leaves the flag unset, so the next read starts over.
  SharedStrings strings;
  if (package->HasPart(shared_strings_part)) {
    SharedStringsReader reader(max_bytes, &strings);
    Status status = ScanXmlPart(*package, shared_strings_part, reader);
    if (!status.ok()) return status;
  }
  StylesReader styles;
  if (package->HasPart(styles_part)) {
    Status status = ParseXmlPart(*package, styles_part, styles);
    if (!status.ok()) return status;
  }
  formats.assign(1, NumberFormat());
  // Maps a number format id to its index in formats, so that styles sharing an id share one
  // compiled format. It starts with id 0 at index 0, the General format just assigned.
  std::map<uint32_t, uint32_t> compiled{{0, 0}};
  style_formats.clear();
  // Id 0 is General whatever the styles declare for it, as is an empty code.
  for (uint32_t id : styles.style_format_ids()) {
    // Style ids 0, 14, 14, 164 give style_formats 0, 1, 1, 2 and three formats in all. The size is
    // taken before the new format is appended, so it is that format's index.
    auto [entry, added] = compiled.emplace(id, static_cast<uint32_t>(formats.size()));
    if (added) {
      auto custom = styles.custom_codes().find(id);
      // A code the workbook declares takes precedence over the built-in one for the same id.
      std::string_view code =
          custom != styles.custom_codes().end() ? custom->second : BuiltinNumberFormat(id);
      formats.emplace_back(code.empty() ? "General" : code);
    }
    style_formats.push_back(entry->second);
  }
  shared_strings = std::move(strings);
  cell_data_loaded = true;
  return Status::OK();
}

Status Workbook::Rep::Open(const PackageOpener& open_package, std::unique_ptr<Workbook>* workbook) {
  // Exceptions from opening or parsing end here as a Status. The caller's workbook is replaced
  // only once loading has succeeded.
  try {
    auto rep = std::make_unique<Rep>();
    Status status = open_package(&rep->package);
    if (status.ok()) status = rep->Load();
    if (!status.ok()) return status;
    workbook->reset(new Workbook(std::move(rep)));
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("opening the workbook: ") + e.what());
  }
}

Workbook::Workbook(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

// Defined here because destroying the unique_ptr needs the complete Rep, which only this file has.
Workbook::~Workbook() = default;

Status Workbook::OpenFromMemory(std::string_view bytes, std::unique_ptr<Workbook>* workbook) {
  return Rep::Open(
      [bytes](std::unique_ptr<Package>* package) {
        return Package::OpenFromMemory(bytes, kByteBudget, package);
      },
      workbook);
}

Status Workbook::OpenFromFile(int fd, std::unique_ptr<Workbook>* workbook) {
  return Rep::Open(
      [fd](std::unique_ptr<Package>* package) {
        return Package::OpenFromFile(fd, kByteBudget, package);
      },
      workbook);
}

const std::vector<std::string>& Workbook::SheetNames() const { return rep_->sheet_names; }

Status Workbook::ReadRows(std::string_view sheet_name, const ReadLimits& limits,
                          const RowSink& sink, const RowCountHint& row_count) {
  // Names are compared exactly, and of two sheets with the same name the first is read.
  auto sheet = std::find(rep_->sheet_names.begin(), rep_->sheet_names.end(), sheet_name);
  if (sheet == rep_->sheet_names.end()) {
    return Status::NotFound("no sheet named \"" + std::string(sheet_name) + "\"");
  }
  const std::string& part = rep_->sheet_parts[sheet - rep_->sheet_names.begin()];
  // A missing part is reported only when its sheet is read, so the workbook's other sheets remain
  // usable.
  if (part.empty() || !rep_->package->HasPart(part)) {
    return Status::Invalid("the part of sheet \"" + std::string(sheet_name) + "\" is missing");
  }
  try {
    Status status = rep_->LoadCellData(limits.max_bytes);
    if (!status.ok()) return status;
    // The context refers to the members of rep_ instead of copying them, so LoadCellData has to
    // finish before it is used.
    CellContext context{rep_->shared_strings, rep_->formats, rep_->style_formats,
                        rep_->date_system};
    return ReadSheetRows(*rep_->package, part, context, limits, sink, row_count);
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("reading the sheet: ") + e.what());
  }
}

Status Workbook::ReadRows(std::string_view sheet_name, Rows* rows) {
  // Collects the whole sheet with the default limits, adding its own count over all rows because
  // ReadSheetRows bounds only what it holds at one time.
  const ReadLimits limits;
  Rows read;
  uint64_t kept_bytes = 0;  // of the rows read before the one handed over
  Status status = ReadRows(sheet_name, limits, [&](size_t index, Row& texts, size_t) {
    // Counts the Row objects that the resize below will create, gaps included. If the first row
    // handed over has index 2, three are counted. Rows arrive in ascending order, so index is
    // never below read.size() and the subtraction cannot wrap.
    kept_bytes += (index + 1 - read.size()) * sizeof(Row) + texts.size() * sizeof(std::string);
    for (const std::string& text : texts) kept_bytes += text.size();
    // Tested before the resize, so a lone cell far down the sheet is refused before memory is
    // taken for the empty rows above it.
    if (kept_bytes > limits.max_bytes) return Status::Invalid("the sheet holds too much");
    // Rows that were not handed over become empty ones, which keeps each row's position equal to
    // its index in the sheet.
    read.resize(index + 1);
    read.back() = std::move(texts);
    return Status::OK();
  });
  // On failure the rows read so far are dropped and the caller's *rows is left as it was.
  if (!status.ok()) return status;
  *rows = std::move(read);
  return Status::OK();
}

}  // namespace spreadsheet
