#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace plexora {

namespace {

std::string& SocketPath() {
  static std::string path;
  return path;
}

}  // namespace

void TakeNotifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  SocketPath() = path;
  ::unsetenv("NOTIFY_SOCKET");
}

bool NotifyServiceManager(std::string_view state) {
  const std::string& path = SocketPath();
  // A path name, or "@" for a name in the abstract namespace.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace plexora
