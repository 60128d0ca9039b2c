/*
 * Opens a zip archive through libzip, from memory or from a descriptor, and hands out the content
 * of its parts in chunks. Both ways of opening end in a Package that owns the zip handle and
 * carries the byte budget. ReadPart looks the part up, compares its declared size with what is
 * left of the budget, then counts the bytes that really come out before the sink sees them. What
 * one call uses up is gone for later calls on the same Package.
 */
#include "internal/spreadsheet/package.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/files/files.h"

namespace spreadsheet {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;

Status ZipError(std::string_view what, zip_error_t* error) {
  std::string message(what);
  // The text is copied before zip_error_fini, which may free the string that zip_error_strerror
  // returned.
  message.append(": ").append(zip_error_strerror(error));
  zip_error_fini(error);
  return Status::Invalid(std::move(message));
}

}  // namespace

Package::Package(zip* archive, uint64_t byte_budget)
    : archive_(archive), bytes_left_(byte_budget) {}

Package::~Package() { zip_discard(archive_); }

Status Package::OpenFromMemory(std::string_view bytes, uint64_t byte_budget,
                               std::unique_ptr<Package>* package) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return ZipError("reading the archive", &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive.
    zip_source_free(source);
    return ZipError("not a readable zip archive", &error);
  }
  zip_error_fini(&error);
  package->reset(new Package(archive, byte_budget));
  return Status::OK();
}

Status Package::OpenFromFile(int fd, uint64_t byte_budget, std::unique_ptr<Package>* package) {
  files::UniqueFd own_fd(dup(fd));
  if (!own_fd.valid()) return SystemError("dup", "upload", errno);
  int error_code = 0;
  zip_t* archive = zip_fdopen(own_fd.get(), 0, &error_code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    return ZipError("not a readable zip archive", &error);
  }
  // The archive closes the descriptor from now on.
  own_fd.release();
  package->reset(new Package(archive, byte_budget));
  return Status::OK();
}

bool Package::HasPart(std::string_view name) const {
  return zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_NOCASE) >= 0;
}

Status Package::ReadPart(std::string_view name, const ChunkSink& sink) {
  std::string part(name);
  zip_int64_t index = zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return Status::NotFound("missing part " + part);
  zip_stat_t stat;
  // Refuses early, before anything is inflated. The declared size may be absent or wrong, so the
  // loop below still counts the real bytes.
  if (zip_stat_index(archive_, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > bytes_left_) {
    return Status::Invalid("part " + part + " expands beyond the size limit");
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) {
    return Status::Invalid("opening part " + part + ": " + zip_strerror(archive_));
  }

  std::vector<char> buffer(kChunkBytes);
  Status status;
  while (status.ok()) {
    zip_int64_t read = zip_fread(file, buffer.data(), buffer.size());
    if (read < 0) {
      status = Status::Invalid("reading part " + part + ": " + zip_file_strerror(file));
    } else if (read == 0) {
      break;
    } else if (static_cast<uint64_t>(read) > bytes_left_) {
      // The chunk that does not fit is withheld whole, so the sink never gets more than the
      // budget.
      status = Status::Invalid("part " + part + " expands beyond the size limit");
    } else {
      bytes_left_ -= static_cast<uint64_t>(read);
      status = sink(std::string_view(buffer.data(), static_cast<size_t>(read)));
    }
  }
  int closed = zip_fclose(file);
  // A close error is reported only if nothing failed earlier, so the first failure wins.
  if (status.ok() && closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    return ZipError("reading part " + part, &error);
  }
  return status;
}

}  // namespace spreadsheet
