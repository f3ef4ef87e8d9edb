// The OS side of base/net.h on Windows: the socket library's address parser, which reads the
// same forms, and its socket calls. A peer that went away raises no signal there.
#include "base/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/win32_internal.h"

namespace rovuqx::net {

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string name(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // Compares the parsed bytes, so "0:0:0:0:0:0:0:1" counts as much as "::1".
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_ipv6(std::string_view text) {
  const std::string name(text);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

namespace {

SOCKET os(Socket socket) { return static_cast<SOCKET>(socket); }

int poll_sockets(WSAPOLLFD* entries, std::size_t count, std::chrono::milliseconds timeout) {
  // Any negative timeout becomes -1, the value WSAPoll takes as no limit.
  const INT ms = timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count());
  return ::WSAPoll(entries, static_cast<ULONG>(count), ms);
}

// The socket in non-blocking mode while `call` runs (there are no per-call flags for it here).
template <class Call>
std::ptrdiff_t without_waiting(Socket socket, bool wait, Call call) {
  u_long on = 1, off = 0;
  if (!wait) ::ioctlsocket(os(socket), FIONBIO, &on);
  const int n = call();
  // The error is fetched before the mode is switched back, since that second ioctlsocket call
  // could replace the thread's last error.
  const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  // The mode belongs to the socket and outlasts the call, so it is put back for later calls that
  // do wait.
  if (!wait) ::ioctlsocket(os(socket), FIONBIO, &off);
  if (n != SOCKET_ERROR) return n;
  return error == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// Winsock takes lengths as int. A request of 3 GiB is passed on as 1073741824 bytes, and the
// returned count tells the caller how far it got.
int capped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

// The socket library stays started for the process once a Waker has started it.
void start_sockets() {
  // The static initialiser runs once even when several threads construct a Waker together. A
  // failed start is not reported here; creating the socket then fails and the constructor throws.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

bool wait_ready(Socket socket, bool write, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{os(socket), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  // Error and hang-up flags also make the count positive, so the following receive or send gets to
  // report them.
  return poll_sockets(&entry, 1, timeout) > 0;
}

std::optional<std::vector<bool>> wait_readable(std::span<const Socket> sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(sockets.size());
  for (Socket socket : sockets) entries.push_back({os(socket), POLLRDNORM, 0});
  std::vector<bool> ready(sockets.size(), false);
  const int n = poll_sockets(entries.data(), entries.size(), timeout);
  // Nullopt marks a failed wait; a time-out returns one false per socket.
  if (n < 0) return std::nullopt;
  if (n == 0) return ready;
  for (std::size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
  return ready;
}

std::ptrdiff_t receive(Socket socket, char* data, std::size_t size, bool wait) {
  return without_waiting(socket, wait, [&] { return ::recv(os(socket), data, capped(size), 0); });
}

std::ptrdiff_t send(Socket socket, const char* data, std::size_t size, bool wait) {
  // May send less than asked, so the caller must continue from the returned count.
  return without_waiting(socket, wait, [&] { return ::send(os(socket), data, capped(size), 0); });
}

void close_socket(Socket socket) {
  ::shutdown(os(socket), SD_BOTH);
  ::closesocket(os(socket));
}

bool socket_address(Socket socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(os(socket), address, &length) : ::getsockname(os(socket), address, &length)) != 0)
    return false;
  char text[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(address, length, text, sizeof text, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  // Both outputs are set only once the address has been found and turned into text.
  ip = text;
  port = std::atoi(service);
  return true;
}

// No pipe can be waited on with the sockets: a datagram socket on the loopback, connected to
// itself, is both ends.
Waker::Waker() {
  start_sockets();
  // A constructor that throws gets no destructor call, so the socket is closed here. The error
  // code arrives as an argument, read before closesocket can change it.
  const auto failed = [this](int code) {
    if (read_ != -1) ::closesocket(os(read_));
    read_ = -1;
    const std::string reason = win32::system_text(static_cast<unsigned long>(code));
    OSError error("无法创建唤醒通道：" + reason);
    error.with_cause(reason);
    return error;
  };
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw failed(::WSAGetLastError());
  read_ = static_cast<Socket>(s);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one. getsockname writes it back into address, and
  // connect then aims the socket at itself; the order of these calls matters.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long on = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0)
    throw failed(::WSAGetLastError());
  // Both members name one socket, which is why the destructor closes only read_.
  write_ = read_;
}

Waker::~Waker() { ::closesocket(os(read_)); }

void Waker::wake() {
  const char byte = 1;
  ::send(os(write_), &byte, 1, 0);  // a full buffer already wakes
}

void Waker::drain() {
  char bytes[64];
  // Each recv takes one datagram, so three wakes need three reads; the fourth fails at once
  // because the socket is non-blocking, and the loop ends.
  while (::recv(os(read_), bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace rovuqx::net
