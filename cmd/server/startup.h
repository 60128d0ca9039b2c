#pragma once

#include "models/edition.h"

namespace server {

// Runs the start-up sequence of edition and serves until the process ends. Returns the exit
// status when start-up fails (a missing setting, an address that cannot be bound).
int Run(models::Edition edition);

}  // namespace server
