/*
 * Writes a zip archive front to back, appending to the caller's string and recording what the
 * closing directory needs. BeginEntry emits a local header, Write compresses data through Deflate,
 * and EndEntry, run by the next BeginEntry or by Finish, adds the checksum and sizes. Finish then
 * emits the directory from entries_. Offsets come from written_, the count of bytes produced so
 * far, not from the string's length, so the caller may drain the string between calls. A zlib
 * failure stays in status_ and stops later calls; a misuse error is returned without being stored.
 */
#include "internal/zipstream/zipstream.h"

#include <zlib.h>

namespace zipstream {
namespace {

// Record signatures, stored low byte first by Put32: 0x04034b50 becomes the bytes 50 4B 03 04,
// "PK" followed by 3 and 4.
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
// Sizes follow the data (bit 3); the name is UTF-8 (bit 11).
constexpr std::uint16_t kFlags = 0x0808;
constexpr std::uint16_t kDeflated = 8;
// Versions needed to extract: 2.0 for deflate, 4.5 for ZIP64; made by 4.5 on MS-DOS (attributes
// of no system).
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// 1980-01-01 00:00 in the MS-DOS form: time 0; day 1, month 1, year 0 (1980).
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
// A field holding its maximum tells the reader to take the real value from the ZIP64 records.
// kMax16 is also the longest name a header can state.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// zlib's output is gathered this much at a time.
constexpr std::size_t kOutputStep = 64 * 1024;
// zlib counts its input in 32 bits: larger data goes in slices.
constexpr std::size_t kInputSlice = std::size_t{1} << 30;

void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}
void Put64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

}  // namespace

// Holds zlib's state and the running CRC-32 of the current entry's uncompressed data. zlib keeps a
// pointer back to the stream, so this object must not move once deflateInit2 has run; the Writer
// therefore owns it through a pointer. The ready flag keeps the destructor from ending a stream
// that never started.
struct Writer::Deflater {
  z_stream stream{};
  bool ready = false;
  std::uint32_t crc = 0;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

Writer::Writer(WriterOptions options) : options_(options), deflater_(std::make_unique<Deflater>()) {
  // Raw deflate (negative window bits): the zip format has no zlib header.
  if (deflateInit2(&deflater_->stream, options_.level, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    status_ = Status::IoError("zip: cannot start deflate (out of memory)");
    return;
  }
  deflater_->ready = true;
}

// Defined here because destroying deflater_ needs the complete Deflater type.
Writer::~Writer() = default;

// Records go out through here so that written_ keeps matching the archive position; Deflate, which
// writes into the string directly, advances it itself.
void Writer::Append(std::string* out, std::string_view bytes) {
  out->append(bytes);
  written_ += bytes.size();
}

// The name is checked before the open entry is closed, so a name that is too long leaves that
// entry open for more data.
Status Writer::BeginEntry(std::string_view name, std::string* out) {
  if (!status_.ok()) return status_;
  if (finished_) return Status::Invalid("zip: the archive is finished");
  if (name.size() > kMax16) return Status::Invalid("zip: entry name too long");
  if (in_entry_) {
    if (Status s = EndEntry(out); !s.ok()) return s;
  }
  Entry entry;
  entry.name = std::string(name);
  // Must be read after EndEntry, whose last compressed bytes and descriptor still move written_.
  entry.offset = written_;
  std::string header;
  header.reserve(30 + name.size());
  Put32(header, kLocalHeader);
  Put16(header, kVersionDeflate);
  Put16(header, kFlags);
  Put16(header, kDeflated);
  Put16(header, kDosTime);
  Put16(header, kDosDate);
  Put32(header, 0);  // CRC-32 and sizes: in the data descriptor
  Put32(header, 0);
  Put32(header, 0);
  Put16(header, static_cast<std::uint16_t>(name.size()));
  Put16(header, 0);  // no extra field
  header.append(name);
  Append(out, header);
  entries_.push_back(std::move(entry));
  deflater_->crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  in_entry_ = true;
  return Status::OK();
}

Status Writer::Write(std::string_view data, std::string* out) {
  if (!status_.ok()) return status_;
  if (!in_entry_) return Status::Invalid("zip: no entry begun");
  deflater_->crc = static_cast<std::uint32_t>(
      crc32_z(deflater_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entries_.back().size += data.size();
  while (!data.empty()) {
    // At most 1 GiB per call, so the length fits zlib's 32-bit avail_in: 2.5 GiB goes in as 1, 1
    // and 0.5 GiB.
    const std::string_view slice = data.substr(0, kInputSlice);
    if (Status s = Deflate(slice, false, out); !s.ok()) return s;
    data.remove_prefix(slice.size());
  }
  return Status::OK();
}

// Compresses data behind whatever out already holds. Spare room left in the output step means zlib
// has taken all the input, so no pointer into data is needed after the return. With finish set,
// the loop runs on until zlib reports the end of the stream.
Status Writer::Deflate(std::string_view data, bool finish, std::string* out) {
  z_stream& z = deflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  const std::size_t before = out->size();
  int result = Z_OK;
  do {
    const std::size_t at = out->size();
    out->resize(at + kOutputStep);
    z.next_out = reinterpret_cast<Bytef*>(out->data() + at);
    z.avail_out = static_cast<uInt>(kOutputStep);
    result = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    // Trims the unused tail: if zlib made 1000 bytes, avail_out is 64536 and the string grows by
    // 1000.
    out->resize(at + kOutputStep - z.avail_out);
    // Z_BUF_ERROR is not a failure here: it comes back when the previous round filled its step
    // exactly and nothing was left to write.
    if (result == Z_STREAM_ERROR) {
      status_ = Status::IoError("zip: deflate failed");
      return status_;
    }
  } while (z.avail_out == 0 || (finish && result != Z_STREAM_END));
  const std::size_t made = out->size() - before;
  entries_.back().compressed += made;
  written_ += made;
  return Status::OK();
}

Status Writer::EndEntry(std::string* out) {
  if (Status s = Deflate({}, true, out); !s.ok()) return s;
  // Keeps the allocated state and the level but forgets the history, so each entry decompresses on
  // its own.
  if (deflateReset(&deflater_->stream) != Z_OK) {
    status_ = Status::IoError("zip: deflate failed");
    return status_;
  }
  Entry& entry = entries_.back();
  entry.crc = deflater_->crc;
  // Both sizes widen together, even if just one is too large. Finish repeats this test for the
  // directory, and the two must agree.
  const bool wide = Beyond(entry.compressed) || Beyond(entry.size);
  std::string descriptor;
  Put32(descriptor, kDataDescriptor);
  Put32(descriptor, entry.crc);
  if (wide) {
    Put64(descriptor, entry.compressed);
    Put64(descriptor, entry.size);
  } else {
    Put32(descriptor, static_cast<std::uint32_t>(entry.compressed));
    Put32(descriptor, static_cast<std::uint32_t>(entry.size));
  }
  Append(out, descriptor);
  in_entry_ = false;
  return Status::OK();
}

Status Writer::Finish(std::string* out) {
  if (!status_.ok()) return status_;
  if (finished_) return Status::Invalid("zip: the archive is finished");
  if (in_entry_) {
    if (Status s = EndEntry(out); !s.ok()) return s;
  }
  finished_ = true;
  const std::uint64_t directory_offset = written_;
  std::string directory;
  for (const Entry& entry : entries_) {
    const bool wide_sizes = Beyond(entry.compressed) || Beyond(entry.size);
    const bool wide_offset = Beyond(entry.offset);
    std::string extra;
    if (wide_sizes || wide_offset) {
      // The ZIP64 extra field holds, in this order, the values whose fields read 0xFFFFFFFF.
      Put16(extra, 0x0001);
      // Length of the values alone, without the 4 bytes of tag and length: 16 for sizes, 8 for an
      // offset, 24 for both.
      Put16(extra, static_cast<std::uint16_t>((wide_sizes ? 16 : 0) + (wide_offset ? 8 : 0)));
      if (wide_sizes) {
        // Uncompressed size first here, the reverse of the descriptor and the directory fields.
        Put64(extra, entry.size);
        Put64(extra, entry.compressed);
      }
      if (wide_offset) Put64(extra, entry.offset);
    }
    Put32(directory, kCentralHeader);
    Put16(directory, kVersionZip64);
    Put16(directory, wide_sizes || wide_offset ? kVersionZip64 : kVersionDeflate);
    Put16(directory, kFlags);
    Put16(directory, kDeflated);
    Put16(directory, kDosTime);
    Put16(directory, kDosDate);
    Put32(directory, entry.crc);
    Put32(directory, wide_sizes ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
    Put32(directory, wide_sizes ? kMax32 : static_cast<std::uint32_t>(entry.size));
    Put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    Put16(directory, static_cast<std::uint16_t>(extra.size()));
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, wide_offset ? kMax32 : static_cast<std::uint32_t>(entry.offset));
    directory += entry.name;
    directory += extra;
    // The directory goes out in pieces, so that a large one is never held whole.
    if (directory.size() >= kOutputStep) {
      Append(out, directory);
      directory.clear();
    }
  }
  Append(out, directory);
  const std::uint64_t directory_size = written_ - directory_offset;
  const std::uint64_t count = entries_.size();
  // A count of exactly 65535 already needs ZIP64, since that value is the marker; 65534 is the
  // largest plain count.
  const bool wide_count = count >= kMax16;
  const bool wide_size = Beyond(directory_size);
  const bool wide_offset = Beyond(directory_offset);
  std::string end;
  if (wide_count || wide_size || wide_offset) {
    const std::uint64_t zip64_end_offset = written_;
    Put32(end, kZip64End);
    // Leaves out the signature and this field: 2+2+4+4+8+8+8+8 = 44.
    Put64(end, 44);  // the size of the rest of this record
    Put16(end, kVersionZip64);
    Put16(end, kVersionZip64);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // the disk of the directory
    Put64(end, count);
    Put64(end, count);
    Put64(end, directory_size);
    Put64(end, directory_offset);
    Put32(end, kZip64Locator);
    Put32(end, 0);  // the disk of the ZIP64 end record
    Put64(end, zip64_end_offset);
    Put32(end, 1);  // disks in all
  }
  Put32(end, kEnd);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, wide_count ? kMax16 : static_cast<std::uint16_t>(count));
  Put16(end, wide_count ? kMax16 : static_cast<std::uint16_t>(count));
  Put32(end, wide_size ? kMax32 : static_cast<std::uint32_t>(directory_size));
  Put32(end, wide_offset ? kMax32 : static_cast<std::uint32_t>(directory_offset));
  Put16(end, 0);  // comment
  Append(out, end);
  entries_.clear();
  entries_.shrink_to_fit();
  return Status::OK();
}

}  // namespace zipstream
