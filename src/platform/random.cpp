/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::platform {

void fill_random(std::span<unsigned char> out, const char* purpose) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero also ends the process, so a call that makes no progress never loops
    // forever.
    if (n <= 0) {
      std::fprintf(stderr, "no random numbers for %s: %s\n", purpose, std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace quorvel::platform
