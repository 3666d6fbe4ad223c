// arc4random for the Linux program linked with a static libstdc++: GCC's
// std::random_device calls it when the build machine's glibc has it (2.36),
// and that one reference alone would keep the program off every system with
// an older glibc. Defining it here binds the reference at link time, so the
// program asks the system only for getrandom (glibc 2.25).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random(void) {
  uint32_t value;
  for (;;) {
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // Like glibc's own, arc4random cannot report a failure.
    if (n < 0 && errno != EINTR) std::abort();
  }
}
