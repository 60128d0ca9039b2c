/*
 * Turns a multipart/form-data body into a Form of plain values and files under a memory budget.
 * ParseForm checks the request first, then ReadForm takes parts from a PartReader and sorts each
 * by its Content-Disposition into a value, a file or nothing. The remaining budgets are passed by
 * pointer, so what one part uses is gone for the next. A file too big for its budget goes to an
 * unlinked temporary file, which File::Contents maps on first use.
 */
#include "internal/multipart/multipart.h"

#include <sys/mman.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "internal/multipart/media_type.h"
#include "internal/multipart/part_reader.h"

namespace multipart {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
// Memory allowed beyond the file budget for plain values, names and part headers.
constexpr std::int64_t kValueAllowance = 10 << 20;
constexpr std::int64_t kMaxHeaderFields = 10000;
constexpr int kMaxParts = 1000;
// What keeping a name, and the record of one file, costs against the budget.
constexpr std::int64_t kEntryOverhead = 200;
constexpr std::int64_t kFileRecordOverhead = 100;

Status TooLarge() { return Status::Invalid("multipart: message too large"); }

// Whether a query is well formed: no pair holds ";" or a "%" not followed by two hex digits.
bool IsValidQuery(std::string_view query) {
  while (!query.empty()) {
    const std::size_t ampersand = query.find('&');
    const std::string_view pair = query.substr(0, ampersand);
    // With no "&" left the query becomes empty and the loop ends. "a=1&b=%zz" passes its first
    // pair and fails on its second.
    query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
    if (pair.find(';') != std::string_view::npos || !web::Unescape(pair, true)) return false;
  }
  return true;
}

// The last element of a slash-separated path, trailing slashes ignored ("/" when only slashes).
std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // An empty path would end up here too; ReadDisposition calls only with a name that is not empty.
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  // "docs/2024/a.txt" gives "a.txt". Only "/" separates, so backslashes stay in the name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The field name and file name a part's Content-Disposition gives; both empty unless it is
// "form-data" with a name.
struct Disposition {
  std::string name;
  std::string filename;
};

Disposition ReadDisposition(const PartHeader& header) {
  MediaType disposition;
  // A header that does not parse is no error for the form: the empty name makes ReadForm skip the
  // part.
  if (!ParseMediaType(header.Get("Content-Disposition"), &disposition).ok() ||
      disposition.type != "form-data") {
    return {};
  }
  Disposition result;
  result.name = disposition.params["name"];
  // An empty file name stays empty, and ReadForm then treats the part as a plain value.
  if (const std::string& filename = disposition.params["filename"]; !filename.empty()) {
    result.filename = BaseName(filename);
  }
  return result;
}

// An unlinked temporary file in $TMPDIR (else /tmp): it vanishes when its descriptor is closed.
Status CreateTempFile(files::TemporaryFile* file) {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  constexpr std::string_view kPrefix = "multipart-";
  if (Status status = files::CreateTemporaryFile(
          folder, kPrefix, folder + "/" + std::string(kPrefix) + "XXXXXX", file);
      !status.ok()) {
    return status;
  }
  // The open descriptor keeps the data reachable, while file->path no longer names anything on
  // disk.
  unlink(file->path.c_str());
  return Status::OK();
}

// Reads the current part as a file: in memory while it fits in *file_memory_left, else in a
// temporary file.
Status ReadFilePart(PartReader& reader, std::string filename, std::int64_t* file_memory_left,
                    std::int64_t* memory_left, std::unique_ptr<File>* file) {
  const std::uint64_t in_memory_limit = static_cast<std::uint64_t>(*file_memory_left);
  std::string content;
  files::TemporaryFile temp;
  std::uint64_t size = 0;
  while (true) {
    std::string_view run;
    if (Status status = reader.ReadContent(&run); !status.ok()) return status;
    if (run.empty()) break;
    if (!temp.fd.valid()) {
      // One byte past the limit tells that the file does not fit.
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(run.size(), in_memory_limit + 1 - content.size()));
      // With a limit of 10 and 8 bytes held, a run of 5 gives 3 bytes here. That makes 11, one too
      // many, so the file spills, and the other 2 bytes are written after the buffered ones.
      content.append(run.substr(0, take));
      run.remove_prefix(take);
      // Still within the limit means the whole run was taken, so nothing of it is lost by going
      // on.
      if (content.size() <= in_memory_limit) continue;
      if (Status status = CreateTempFile(&temp); !status.ok()) return status;
      if (Status status = files::WriteAll(temp.fd.get(), content, temp.path); !status.ok()) {
        return status;
      }
      size = content.size();
      // Swapping with a fresh string gives the buffer back, where clear() could keep its capacity.
      std::string().swap(content);
    }
    if (Status status = files::WriteAll(temp.fd.get(), run, temp.path); !status.ok()) {
      return status;
    }
    size += run.size();
  }
  // Only content kept in memory is charged, both to the file budget and to the overall one. A file
  // that spilled costs neither of them its content.
  if (!temp.fd.valid()) {
    *file_memory_left -= static_cast<std::int64_t>(content.size());
    *memory_left -= static_cast<std::int64_t>(content.size());
    *file = std::make_unique<File>(std::move(filename), std::move(content));
    return Status::OK();
  }
  // Writing left the offset at the end; the new owner of the descriptor gets it at the first byte.
  if (lseek(temp.fd.get(), 0, SEEK_SET) < 0) return SystemError("seek", temp.path, errno);
  *file = std::make_unique<File>(std::move(filename), std::move(temp.fd), size);
  return Status::OK();
}

// Reads a plain value's content into *value, counting it against the budget.
Status ReadValuePart(PartReader& reader, std::int64_t* memory_left, std::string* value) {
  while (true) {
    std::string_view run;
    if (Status status = reader.ReadContent(&run); !status.ok()) return status;
    if (run.empty()) break;
    // Tested before appending, so the value never outgrows the budget. ReadForm has already turned
    // away a negative *memory_left, so the cast keeps its value.
    if (value->size() + run.size() > static_cast<std::uint64_t>(*memory_left)) return TooLarge();
    value->append(run);
  }
  *memory_left -= static_cast<std::int64_t>(value->size());
  return Status::OK();
}

// Reads every part into form within the memory budget: file contents beyond what is left of it
// go to temporary files, and plain values, headers and names draw on an allowance of their own.
Status ReadForm(PartReader& reader, std::uint64_t max_memory, Form* form) {
  const std::int64_t memory = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_memory, static_cast<std::uint64_t>(kMaxInt64)));
  // One below the maximum leaves room for the extra byte that ReadFilePart adds to its limit.
  std::int64_t file_memory_left = memory == kMaxInt64 ? kMaxInt64 - 1 : memory;
  // Compared by subtraction because the sum itself could overflow. A budget of 32 MiB gives 42 MiB
  // here.
  std::int64_t memory_left =
      memory > kMaxInt64 - kValueAllowance ? kMaxInt64 : memory + kValueAllowance;
  std::int64_t fields_left = kMaxHeaderFields;
  int parts_left = kMaxParts;
  while (true) {
    PartHeader header;
    bool done = false;
    if (Status status = reader.NextPart(memory_left, fields_left, &header, &done); !status.ok()) {
      return status;
    }
    if (done) return Status::OK();
    // The decrement comes after the test, so 1000 parts get through and the next one fails. Parts
    // skipped below count as well.
    if (parts_left-- <= 0) return TooLarge();
    Disposition disposition = ReadDisposition(header);
    // Moves on without reading the part's content and without charging for it.
    if (disposition.name.empty()) continue;
    // A name of 5 characters costs 205. This is charged before the content is read, so many tiny
    // parts use up the budget too.
    memory_left -= static_cast<std::int64_t>(disposition.name.size()) + kEntryOverhead;
    if (memory_left < 0) return TooLarge();
    if (disposition.filename.empty()) {
      std::string value;
      if (Status status = ReadValuePart(reader, &memory_left, &value); !status.ok()) {
        return status;
      }
      form->AddValue(std::move(disposition.name), std::move(value));
      continue;
    }
    // A file also pays for its headers and its record, even when its content ends up on disk.
    memory_left -= header.memory_cost + kEntryOverhead + kFileRecordOverhead;
    if (memory_left < 0) return TooLarge();
    fields_left -= static_cast<std::int64_t>(header.fields.size());
    std::unique_ptr<File> file;
    if (Status status = ReadFilePart(reader, std::move(disposition.filename), &file_memory_left,
                                     &memory_left, &file);
        !status.ok()) {
      return status;
    }
    form->AddFile(std::move(disposition.name), std::move(file));
  }
}

}  // namespace

// The size is taken from content_, since the parameter has been moved from. content_ must
// therefore be declared before size_ in the class.
File::File(std::string filename, std::string content)
    : filename_(std::move(filename)), content_(std::move(content)), size_(content_.size()) {}

// Takes over the descriptor. size must be the number of bytes in the file, because Contents maps
// exactly that many.
File::File(std::string filename, files::UniqueFd fd, std::uint64_t size)
    : filename_(std::move(filename)), fd_(std::move(fd)), size_(size) {}

File::~File() {
  // Ends every view that Contents gave out for a file on disk.
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

std::optional<std::string_view> File::memory() const {
  // Tells the caller that the content is on disk; it is not a failure.
  if (fd_.valid()) return std::nullopt;
  return std::string_view(content_);
}

std::optional<std::string_view> File::Contents() const {
  if (!fd_.valid()) return std::string_view(content_);
  // mmap refuses a length of zero, so an empty file is answered without it.
  if (size_ == 0) return std::string_view();
  if (mapping_ == nullptr) {
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    // mapping_ stays null after a failure, so a later call tries again. After a success, later
    // calls reuse the same mapping.
    if (mapped == MAP_FAILED) return std::nullopt;
    mapping_ = mapped;
  }
  return std::string_view(static_cast<const char*>(mapping_), size_);
}

// Names may repeat, and the earliest one added wins. The form keeps ownership, so the pointer must
// not outlive it.
const File* Form::FirstFile(std::string_view name) const {
  for (const auto& [field, file] : files_) {
    if (field == name) return file.get();
  }
  return nullptr;
}

// nullptr means that no such field was sent, while a field sent empty gives a pointer to an empty
// string.
const std::string* Form::FirstValue(std::string_view name) const {
  for (const auto& [field, value] : values_) {
    if (field == name) return &value;
  }
  return nullptr;
}

void Form::AddValue(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

void Form::AddFile(std::string name, std::unique_ptr<File> file) {
  files_.emplace_back(std::move(name), std::move(file));
}

Status ParseForm(const web::Request& r, std::uint64_t max_memory, std::unique_ptr<Form>* form) {
  const std::string content_type = r.header.Get("Content-Type");
  MediaType type;
  if (content_type.empty() || !ParseMediaType(content_type, &type).ok() ||
      type.type != "multipart/form-data") {
    return Status::Invalid("request Content-Type isn't multipart/form-data");
  }
  const auto boundary = type.params.find("boundary");
  if (boundary == type.params.end()) {
    return Status::Invalid("no multipart boundary param in Content-Type");
  }
  if (r.body == nullptr) return Status::Invalid("missing form body");
  // A malformed query fails the whole form, although no value is taken from it here.
  if (!IsValidQuery(r.raw_query)) return Status::Invalid("invalid query");

  // The reader works on the request's own body through a plain pointer, so parsing consumes that
  // body.
  PartReader reader(r.body.get(), boundary->second);
  auto parsed = std::make_unique<Form>();
  // On failure the partial form is destroyed, its temporary files go with it, and *form keeps what
  // it held before.
  if (Status status = ReadForm(reader, max_memory, parsed.get()); !status.ok()) return status;
  *form = std::move(parsed);
  return Status::OK();
}

}  // namespace multipart
