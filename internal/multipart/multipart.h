#pragma once

// Reading an uploaded multipart/form-data request body (RFC 7578) into plain values and files:
// files are kept in memory up to a budget and in temporary files beyond it, so uploads of any
// size are read in bounded memory. A form and its files are used by one thread at a time;
// ParseForm reads the body as it arrives, so it waits for the client and runs where waiting is
// allowed (see web::MayWait).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/files/files.h"
#include "internal/status/status.h"
#include "internal/web/http.h"

namespace multipart {

// One uploaded file: its file name and its content, held in memory or in an unlinked temporary
// file.
class File {
 public:
  // A file held in memory.
  File(std::string filename, std::string content);
  // A file held in the temporary file open as fd, which the File takes over.
  File(std::string filename, files::UniqueFd fd, std::uint64_t size);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The name the client gave, without any directory part.
  const std::string& filename() const { return filename_; }
  std::uint64_t size() const { return size_; }
  // The content when held in memory.
  std::optional<std::string_view> memory() const;
  // Else an open descriptor of the temporary file, positioned at its start (-1 when in memory).
  int fd() const { return fd_.get(); }
  // The whole content: the memory, or the temporary file mapped read-only for as long as the
  // File lives (so a large upload is read from the page cache, not copied); std::nullopt when
  // the file cannot be mapped.
  std::optional<std::string_view> Contents() const;

 private:
  std::string filename_;
  std::string content_;
  files::UniqueFd fd_;
  std::uint64_t size_ = 0;
  mutable void* mapping_ = nullptr;
};

// The files and plain values of one form. It owns every temporary file: all are closed, and so removed, when the
// Form is destroyed.
class Form {
 public:
  // The first file of field name, or nullptr (no such field, or the field holds a plain value
  // without a file name).
  const File* FirstFile(std::string_view name) const;
  void AddFile(std::string name, std::unique_ptr<File> file);
  // The first plain value (a field without a file name) of field name, or nullptr.
  const std::string* FirstValue(std::string_view name) const;
  void AddValue(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, std::unique_ptr<File>>> files_;
};

// Parses r's body as multipart/form-data with the boundary from its Content-Type
// ("multipart/form-data; boundary=..."). The body is read as a stream. File contents stay in
// memory while their total stays within max_memory and go to temporary files beyond it; plain
// values, part headers and names may take another 10 MiB of memory, and beyond that the form is
// refused. The request's query must be well formed too (no bad escape, no ";"), since it is
// read along with the form.
//
// Fails, leaving *form unset, when the content type is missing or not multipart/form-data, has no
// boundary, the body is malformed (no closing boundary, bad part headers, more than 1000 parts)
// or too large for the budget (Invalid), or when the body cannot be read or a temporary file
// cannot be written (IoError).
Status ParseForm(const web::Request& r, std::uint64_t max_memory, std::unique_ptr<Form>* form);

}  // namespace multipart
