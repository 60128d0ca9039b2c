#pragma once

// The zip archive that holds a workbook, read part by part within a budget of uncompressed bytes.
// Private to the spreadsheet room.
//
// Failures: an archive or a part that does not read, or that inflates beyond the budget, is
// Invalid; a part that is not there is NotFound; a descriptor that cannot be duplicated is an
// IoError. A sink's own failure is passed on as it is.
//
// A Package owns its archive (and, when opened from a file, its own duplicate of the caller's
// descriptor) and is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/status/status.h"

struct zip;

namespace spreadsheet {

// Package reads the parts of a zip archive. Every part read through one Package draws on one
// budget of uncompressed bytes, so an archive that inflates far beyond any plausible workbook is
// refused part-way instead of being expanded without bound.
class Package {
 public:
  using ChunkSink = std::function<Status(std::string_view chunk)>;

  // bytes must outlive the Package.
  static Status OpenFromMemory(std::string_view bytes, uint64_t byte_budget,
                               std::unique_ptr<Package>* package);
  // The descriptor stays the caller's (the Package reads through a duplicate of it, which shares
  // its file offset).
  static Status OpenFromFile(int fd, uint64_t byte_budget, std::unique_ptr<Package>* package);

  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  // Part names are archive paths without a leading "/", compared without regard to case.
  bool HasPart(std::string_view name) const;
  // Hands the part's content to sink piece by piece, stopping at the first failure, whether
  // the sink's, the archive's or the exhausted budget's.
  Status ReadPart(std::string_view name, const ChunkSink& sink);

 private:
  Package(zip* archive, uint64_t byte_budget);

  zip* archive_;
  uint64_t bytes_left_;
};

}  // namespace spreadsheet
