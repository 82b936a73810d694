// What became of a mail: the answer of every mail channel and of the one
// entry into them.
#pragma once
#include <stdint.h>

enum MailOutcome : uint8_t { NotSent = 0, Sent = 1, Cancelled = 2 };
