#pragma once

namespace models {

// The three programs built from this tree. The start-up sequence receives one of these and every
// rule that differs between the programs is decided by it.
enum class Edition {
  kServer,       // customers, follow-ups, reminders and login
  kServerLogin,  // customers and login
  kServerBasic,  // customers only, no login, fixed port
};

}  // namespace models
