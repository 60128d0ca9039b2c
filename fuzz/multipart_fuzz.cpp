// Upload bodies: multipart/form-data as the import reads it. The first line of the input is the
// Content-Type header, the second the query, the rest the body. Each input is parsed with a
// small memory budget, so that file contents go to temporary files, and with a large one; both
// must give the same form.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/multipart/multipart.h"
#include "internal/web/server.h"

namespace {

// The outcome of parsing the form: whether it parsed, and the content of its file "file".
struct Outcome {
  bool parsed = false;
  std::optional<std::string> file;

  bool operator==(const Outcome&) const = default;
};

Outcome Parse(std::string_view content_type, std::string_view query, std::string_view body,
              std::uint64_t max_memory) {
  web::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", content_type);
  r.raw_query = std::string(query);
  r.body = web::MemoryBody(std::string(body));
  std::unique_ptr<multipart::Form> form;
  Outcome outcome;
  outcome.parsed = multipart::ParseForm(r, max_memory, &form).ok();
  if (!outcome.parsed) return outcome;
  if (const multipart::File* file = form->FirstFile("file")) {
    std::optional<std::string_view> contents = file->Contents();
    if (!contents || contents->size() != file->size()) std::abort();
    outcome.file = std::string(*contents);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::string_view content_type = fuzz::TakeLine(&input);
  std::string_view query = fuzz::TakeLine(&input);
  // Where file contents are held, memory or temporary files, changes nothing a handler sees.
  if (Parse(content_type, query, input, 256) != Parse(content_type, query, input, 1 << 20)) {
    std::abort();
  }
  return 0;
}
