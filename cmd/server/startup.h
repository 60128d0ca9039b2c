#pragma once

// The program's life: start-up, serving, and the orderly stop. Called once, from main's thread,
// which it keeps until the stop.

#include "models/edition.h"

namespace server {

// Runs the start-up sequence of edition and serves until SIGTERM or SIGINT, then stops: no new
// connections, requests in flight finished (for a few seconds at most), the reminder loop ended,
// the stores closed last. Returns the exit status: 0 after such a stop, 1 when start-up fails
// (a missing setting, a data folder that another server holds, an address that cannot be bound).
int Run(models::Edition edition);

}  // namespace server
