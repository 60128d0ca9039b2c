#pragma once

// Whether a configured web hook address can be posted to as it is: read once at start-up, so
// that an address that can never work (the documentation's example, an unencrypted address on
// another machine) stops the program with a line naming the setting, instead of failing at every
// reminder. A pure function; safe from any thread.

#include <string_view>

#include "internal/status/status.h"

namespace notify {

// OK for an absolute https:// address; http:// only for a loopback host (localhost, 127.0.0.0/8,
// ::1), as on a test machine. Otherwise Invalid, naming setting and never the address, which
// holds the robot's credential: "SETTING still holds a placeholder: ..." for a value that starts
// with CHANGE-ME or holds "..." or "…" (the examples' elisions), "SETTING is not a web address",
// "SETTING must be an https:// address ...".
Status CheckWebhookAddress(std::string_view setting, std::string_view address);

}  // namespace notify
