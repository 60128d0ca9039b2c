/*
 * Builds zip archives in memory with libzip so that tests need no files on disk. TestArchive
 * gathers names and contents, and Bytes writes them through a growable buffer source and reads the
 * result back. OneSheetWorkbook fills such an archive with the parts and relationships that lead
 * from the package root to a single worksheet.
 */
#pragma once

// Test helper: zip archives and small workbooks built in memory.

#include <zip.h>

#include <list>
#include <string>
#include <utility>

namespace spreadsheet {

// TestArchive collects named entries and writes them as a deflated zip archive.
class TestArchive {
 public:
  TestArchive& Add(std::string name, std::string content) {
    entries_.emplace_back(std::move(name), std::move(content));
    return *this;
  }

  // The archive's bytes, or empty if libzip failed.
  std::string Bytes() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The archive takes over one reference to the source and drops it on closing. This second
    // reference keeps the buffer readable afterwards and is released by zip_source_free at the
    // end.
    zip_source_keep(source);
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : entries_) {
      // The last argument 0 leaves the content owned by entries_. libzip reads it only in
      // zip_close, so the strings must stay in place until then. ZIP_FL_OVERWRITE makes a later
      // entry replace an earlier one of the same name.
      zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
      // A refused entry leaves its source with the caller.
      if (zip_file_add(archive, name.c_str(), data, ZIP_FL_OVERWRITE) < 0) zip_source_free(data);
    }
    std::string bytes;
    // Closing is what writes the archive into the source. When it fails the archive stays open and
    // has to be discarded.
    bool closed = zip_close(archive) == 0;
    if (!closed) zip_discard(archive);
    if (closed && zip_source_open(source) == 0) {
      char buffer[65536];
      zip_int64_t read;
      while ((read = zip_source_read(source, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(read));
      }
      zip_source_close(source);
    }
    zip_source_free(source);
    zip_error_fini(&error);
    return bytes;
  }

 private:
  std::list<std::pair<std::string, std::string>> entries_;  // stable while libzip reads them
};

// The parts of a one-sheet workbook around the given sheetData content, with optional styles
// and shared strings parts.
inline TestArchive OneSheetWorkbook(const std::string& sheet_data, const std::string& styles = "",
                                    const std::string& shared_strings = "",
                                    const std::string& workbook_pr = "") {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  TestArchive archive;
  archive.Add("_rels/.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
              "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                  rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // The sheet's r:id must equal the Id of the worksheet relationship written below, since that is
  // how a reader finds the sheet's part.
  archive.Add("xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\">" +
                                     workbook_pr +
                                     "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" "
                                     "r:id=\"rId1\"/></sheets></workbook>");
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  // An optional part and its relationship are added together, so an empty argument leaves out
  // both.
  if (!styles.empty()) {
    rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>";
    archive.Add("xl/styles.xml", "<styleSheet xmlns=\"" + main + "\">" + styles + "</styleSheet>");
  }
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rId3\" Type=\"" + rel +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    archive.Add("xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\">" + shared_strings + "</sst>");
  }
  // Written after the optional parts, because they append to rels before its closing tag.
  archive.Add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  archive.Add("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + main + "\"><sheetData>" +
                                              sheet_data + "</sheetData></worksheet>");
  return archive;
}

}  // namespace spreadsheet
