// Random bytes from the kernel, for what must be unpredictable or must never repeat.
#pragma once

#include <span>

namespace quorvel::platform {

// Fills `out` from getrandom(2), waiting for the kernel's pool at boot and retrying interrupted
// calls. Any other failure is lasting and nothing weaker may stand in, so it ends the process
// with "no random numbers for <purpose>: <system text>" on stderr.
void fill_random(std::span<unsigned char> out, const char* purpose);

}  // namespace quorvel::platform
