#include "base/random.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace tallowen::base {

namespace {

// Fills the buffer from /dev/urandom; false when it cannot be read whole.
bool fromDevice(char* out, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  static_cast<void>(::close(fd));  // opened for reading only: nothing to lose
  return got == n;
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
#if defined(__linux__)
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // ENOSYS on an old kernel: the device serves instead
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return out;
#endif
  if (fromDevice(out.data(), n)) return out;
  return Error(std::string("no random bytes from the system: ") + ::strerror(errno));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tallowen::base
