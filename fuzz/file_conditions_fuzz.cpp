// The request headers file serving reads: Range, If-Range and the conditional headers. Each line
// of the input is one header's value, in the order below; the file's size and time are fixed.
// A reply's body must lie inside the file.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "internal/fileserver/content.h"
#include "internal/web/http.h"

namespace {

constexpr std::int64_t kFileSize = 10000;
constexpr fileserver::Instant kModified{1700000000, 0};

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
  for (const web::ResponseWriter::Segment& segment : w.segments()) {
    if (segment.file && (segment.offset > static_cast<std::uint64_t>(kFileSize) ||
                         segment.length > kFileSize - segment.offset)) {
      std::abort();
    }
  }
  return 0;
}
