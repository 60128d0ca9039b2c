// The request headers file serving reads: Range, If-Range and the conditional headers. Each line
// of the input is one header's value, in the order below; the file's size and time are fixed.
// A reply's body must lie inside the file and be what its status and Content-Range say.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/fileserver/content.h"
#include "internal/web/http.h"

namespace {

constexpr std::int64_t kFileSize = 10000;
constexpr web::Instant kModified{1700000000, 0};

const std::shared_ptr<web::OpenFile>& File() {
  static const std::shared_ptr<web::OpenFile> file = [] {
    int fd = ::memfd_create("file_conditions_fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) std::abort();
    return std::make_shared<web::OpenFile>(fd);
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  web::Request r;
  r.method = input.starts_with('H') ? "HEAD" : "GET";
  for (std::string_view name : {"Range", "If-Range", "If-Match", "If-None-Match",
                                "If-Modified-Since", "If-Unmodified-Since"}) {
    std::string_view value = fuzz::TakeLine(&input);
    if (!value.empty()) r.header.Set(name, value);
  }
  web::ResponseWriter w;
  // An Etag set beforehand takes part in the conditions, as a handler may set one.
  if (!input.empty()) w.header().Set("Etag", fuzz::TakeLine(&input));
  fileserver::ServeContent(w, r, "page.txt", kModified, kFileSize, File());
  struct FileRange {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<FileRange> file_segments;
  w.ForEachBodyPiece(
      [](std::string_view) {},
      [&](const web::OpenFile&, std::uint64_t offset, std::uint64_t length) {
        if (offset > static_cast<std::uint64_t>(kFileSize) || length > kFileSize - offset) {
          std::abort();
        }
        file_segments.push_back({offset, length});
      });
  const web::Header& sent = w.sent_header();
  switch (w.status()) {
    case 200:
      if (file_segments.size() != 1 || file_segments[0].offset != 0 ||
          file_segments[0].length != kFileSize) {
        std::abort();
      }
      break;
    case 206:
      // One range goes out as it is, and Content-Range names exactly its bytes.
      if (sent.Get("Content-Type").starts_with("multipart/byteranges")) break;
      if (file_segments.size() != 1 ||
          sent.Get("Content-Range") !=
              "bytes " + std::to_string(file_segments[0].offset) + "-" +
                  std::to_string(file_segments[0].offset + file_segments[0].length - 1) + "/" +
                  std::to_string(kFileSize)) {
        std::abort();
      }
      break;
    case 304:
    case 412:
    case 416:
      if (!file_segments.empty()) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
