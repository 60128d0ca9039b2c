#pragma once

// Writer writes a zip archive front to back, for a destination that cannot seek (a reply being
// sent while it is made): each entry is deflated (zlib) as its bytes come, its local header says
// that its CRC-32 and sizes follow its data (a data descriptor), and the central directory comes
// last. What goes beyond the classic format's limits (an entry or an offset from 4 GiB on, 65,535
// entries or more) is written in the ZIP64 form, and only that, so that an ordinary archive keeps
// the form every reader knows: such an entry's data descriptor carries 8-byte sizes, and its
// central directory record the ZIP64 extra field (the local header, written before its sizes are
// known, has none). Names are marked UTF-8; every entry is dated 1980-01-01 00:00, the format's
// first day, so that the same entries always make the same bytes.
//
// Each call appends the archive's next bytes to the string it is given; the writer itself holds
// zlib's state and a short record per entry for the central directory.
//
// Failures: zlib's (out of memory) are IoError; a writer that failed stays failed and writes
// nothing more. Calls out of order (a Write before any BeginEntry, anything after Finish) are
// Invalid. A Writer is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace zipstream {

struct WriterOptions {
  // zlib's compression level, 1 (fastest) to 9 (smallest).
  int level = 6;
  // Sizes and offsets from this value on are written in the ZIP64 form; tests lower it to see
  // that form without writing 4 GiB.
  std::uint64_t zip64_from = 0xFFFFFFFF;
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ends the entry before, if any, and begins one called name (a path with "/" between its
  // folders, no leading "/").
  Status BeginEntry(std::string_view name, std::string* out);
  // Appends data to the entry begun last.
  Status Write(std::string_view data, std::string* out);
  // Ends the last entry and writes the central directory; the writer is spent.
  Status Finish(std::string* out);

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of its local header
  };
  struct Deflater;

  Status EndEntry(std::string* out);
  Status Deflate(std::string_view data, bool finish, std::string* out);
  // Whether a size or an offset wants the ZIP64 form.
  bool Beyond(std::uint64_t value) const { return value >= options_.zip64_from; }
  void Append(std::string* out, std::string_view bytes);

  const WriterOptions options_;
  std::unique_ptr<Deflater> deflater_;
  Status status_;
  std::vector<Entry> entries_;
  bool in_entry_ = false;
  bool finished_ = false;
  std::uint64_t written_ = 0;  // bytes of the archive so far
};

}  // namespace zipstream
