// The OS side of base/net.h on POSIX: the C library's address parser and the socket calls.
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/errors.h"

namespace rovuqx::net {

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_ipv6(std::string_view text) {
  const std::string name(text);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

namespace {

int poll_retried(pollfd* entries, std::size_t count, std::chrono::milliseconds timeout) {
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  int n;
  do {
    n = ::poll(entries, count, ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads errno, so it must directly follow the socket call it judges. A count of 0 passes through
// unchanged, which is how receive() reports the peer's end.
std::ptrdiff_t moved(ssize_t n) {
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
}

}  // namespace

bool wait_ready(Socket socket, bool write, std::chrono::milliseconds timeout) {
  pollfd entry{static_cast<int>(socket), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  // poll reports errors and hang-ups without being asked, so they count as ready here.
  return poll_retried(&entry, 1, timeout) > 0;
}

std::optional<std::vector<bool>> wait_readable(std::span<const Socket> sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (Socket socket : sockets) entries.push_back({static_cast<int>(socket), POLLIN, 0});
  std::vector<bool> ready(sockets.size(), false);
  const int n = poll_retried(entries.data(), entries.size(), timeout);
  // A failed wait gives nullopt, while a time-out gives a full-length vector of false.
  if (n < 0) return std::nullopt;
  if (n == 0) return ready;
  for (std::size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
  return ready;
}

std::ptrdiff_t receive(Socket socket, char* data, std::size_t size, bool wait) {
  ssize_t n;
  do {
    // MSG_DONTWAIT applies to this one call and leaves the socket's own mode alone.
    n = ::recv(static_cast<int>(socket), data, size, wait ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return moved(n);
}

std::ptrdiff_t send(Socket socket, const char* data, std::size_t size, bool wait) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to a peer that is gone would raise SIGPIPE, which ends the
    // process by default.
    n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  return moved(n);
}

void close_socket(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

bool socket_address(Socket socket, bool peer, std::string& ip, int& port) {
  // sockaddr_storage has room for IPv4 and IPv6 addresses alike.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int fd = static_cast<int>(socket);
  if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0) return false;
  char text[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(address, length, text, sizeof text, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  // Assigned only after both system calls succeeded, so a failure leaves the caller's values
  // untouched.
  ip = text;
  port = std::atoi(service);
  return true;
}

Waker::Waker() {
  int ends[2];
  // Both ends are non-blocking: wake() must not stall on a full pipe, and drain() must stop once
  // the pipe is empty.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string reason = errno_text(errno);
    OSError error("无法创建唤醒通道：" + reason);
    error.with_cause(reason);
    throw error;
  }
  read_ = ends[0];
  write_ = ends[1];
}

Waker::~Waker() {
  ::close(static_cast<int>(read_));
  ::close(static_cast<int>(write_));
}

void Waker::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(write_), &byte, 1);  // a full pipe already wakes
}

void Waker::drain() {
  char bytes[64];
  // Several wakes collapse into one: 5 pending bytes go in a single read, and the next read fails
  // and ends the loop.
  while (::read(static_cast<int>(read_), bytes, sizeof bytes) > 0) {
  }
}

}  // namespace rovuqx::net
