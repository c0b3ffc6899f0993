#pragma once
// What every fuzz target shares: a property check that stops the run, and a scratch folder.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A broken property is a finding like a crash: say which, then stop so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace tagloom::fuzz {

// A folder of this process's own under the temporary folder, emptied for each input.
inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("tagloom-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("tagloom-fuzz-" + std::to_string(::getpid())),
                                  ec);
    });
    return p;
  }();
  return root;
}

inline std::filesystem::path fresh_dir(std::string_view name) {
  auto p = scratch_root() / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Whether `p`, made absolute and normal, lies under `root` (itself included).
inline bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = std::filesystem::weakly_canonical(root), q = std::filesystem::weakly_canonical(p);
  auto [a, b] = std::mismatch(r.begin(), r.end(), q.begin(), q.end());
  return a == r.end();
}

// Connects `fd` to 127.0.0.1:`port`: 0, or the errno that stopped it. A signal (libFuzzer's
// timer among them) may cut a blocking connect short; the connection then goes on by itself, so
// it is waited for, not started again.
inline int connect_loopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINTR) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace tagloom::fuzz
