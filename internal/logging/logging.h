#pragma once

// The service's log: one line per event on standard error. Safe from any thread; a line that
// cannot be written is dropped, since the log has no one to report to.

#include <string_view>

namespace logging {

// Writes one line to standard error as the process-wide logger does: the local date and time
// ("2024/05/01 09:30:00 "), the text, and a line break. A text that already ends in a line break
// gets no second one. Lines from concurrent callers never interleave.
void Println(std::string_view text);

}  // namespace logging
