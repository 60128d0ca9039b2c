#pragma once

// The logs of imports made with choices: one file per import, "<folder>/<id>.json", beside the
// data files (folder is "./data/imports"), saying which records the import stored and which rows
// it skipped and why, so that the import can be reported and undone later. A log is written
// whole and crash-safely (a temporary file renamed over it, as the data files are, 0644 in a
// 0755 folder) and never changed but by being written again. Nothing here keeps state; any
// thread may call at once. Failures are IoErrors naming the call and the path.

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace storage {

class ImportLogs {
 public:
  explicit ImportLogs(std::string folder) : folder_(std::move(folder)) {}

  // A new import identifier: 32 lowercase hex digits.
  static std::string NewId();
  // Whether id has the form NewId gives, so that no other name can reach the folder.
  static bool IsId(std::string_view id);

  // The digest by which a log knows a stored record: SHA-256 of its compact JSON as a snapshot
  // holds it, in hex, so that a record changed since reads as changed.
  static std::string RecordDigest(std::string_view encoded);

  // Writes the log of import id (IsId) as text, durable on return.
  Status Write(std::string_view id, std::string_view text) const;
  // Reads the log of import id into *text; NotFound when there is none.
  Status Read(std::string_view id, std::string* text) const;
  // Removes the log of import id; a missing one is no failure.
  Status Remove(std::string_view id) const;
  // Removes the temporary files that writes cut short by the end of an earlier run left in the
  // folder (see RemoveLeftoverTemporaryFiles), and nothing else.
  void RemoveLeftovers() const;

 private:
  std::string PathOf(std::string_view id) const;
  const std::string folder_;
};

}  // namespace storage
