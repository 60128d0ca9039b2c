// Upload bodies: multipart/form-data as the import reads it. The first line of the input is the
// Content-Type header, the second the query, the rest the body. The memory budget is small so
// that file contents go to temporary files too.

#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "internal/multipart/multipart.h"
#include "internal/web/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  web::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", fuzz::TakeLine(&input));
  r.raw_query = std::string(fuzz::TakeLine(&input));
  r.body = web::MemoryBody(std::string(input));
  std::unique_ptr<multipart::Form> form;
  if (!multipart::ParseForm(r, 256, &form).ok()) return 0;
  if (const multipart::File* file = form->FirstFile("file")) {
    std::optional<std::string_view> contents = file->Contents();
    if (contents && contents->size() != file->size()) std::abort();
  }
  return 0;
}
