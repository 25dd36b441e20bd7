// The kernel's random source (getrandom, the same pool as /dev/urandom once it is seeded).
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "crypto/uuid.hpp"
#include "error/error.hpp"
#include "error/panic.hpp"

namespace dovra::platform::crypto {

void random_fill(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            panic("could not read the system's random source: " + IoError::last_os_error().to_string());
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace dovra::platform::crypto
