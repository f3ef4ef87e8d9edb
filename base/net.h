// Host names and addresses as text, for the checks that keep traffic on this machine, and the
// socket calls of the local server's connections.
//
// The OS parts are in net_posix.cpp and net_win32.cpp. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::net {

// True for "localhost" and for a literal address of the loopback range: IPv4 127.0.0.0/8 in
// dotted-decimal form, IPv6 ::1 in any of its spellings (no brackets, no zone). Letter case counts:
// pass a lower-cased name.
bool is_loopback(std::string_view host);

// True for a literal IPv6 address in any of its spellings (no brackets, no zone); a dotted IPv4
// address is none.
bool is_ipv6(std::string_view text);

// A connected stream socket by its system handle: a descriptor on POSIX, a SOCKET on Windows;
// -1 (INVALID_SOCKET on Windows) is none. Calls interrupted by a signal are retried.
using Socket = std::intptr_t;

// What receive() and send() return when nothing can move without waiting.
inline constexpr std::ptrdiff_t kWouldBlock = -2;

// Waits until `socket` can be read (or written, with `write`) or `timeout` passes; true when it
// can (a closed or failed peer counts: the next call reports it).
bool wait_ready(Socket socket, bool write, std::chrono::milliseconds timeout);
// Waits until one of `sockets` can be read or `timeout` passes (negative: no limit); returns,
// per socket, whether it can; none when the wait failed.
std::optional<std::vector<bool>> wait_readable(std::span<const Socket> sockets, std::chrono::milliseconds timeout);
// Reads up to `size` bytes: the count, 0 when the peer has ended, -1 on a failure; with `wait`
// false, kWouldBlock when nothing has come yet.
std::ptrdiff_t receive(Socket socket, char* data, std::size_t size, bool wait = true);
// Writes up to `size` bytes: the count, -1 on a failure (a peer that went away raises no signal);
// with `wait` false, kWouldBlock when nothing fits now.
std::ptrdiff_t send(Socket socket, const char* data, std::size_t size, bool wait = true);
// Shuts the connection down both ways and closes the socket.
void close_socket(Socket socket);
// The numeric address and the port of the peer (`peer`) or of this end; false when the system
// cannot tell, leaving both as they were.
bool socket_address(Socket socket, bool peer, std::string& ip, int& port);

// Wakes a thread waiting in wait_readable(): socket() is among those it waits on, and wake() makes
// it readable until drain(). Raises OSError when the system gives none. Neither copied nor moved.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Socket socket() const { return read_; }
  void wake();
  void drain();

 private:
  Socket read_ = -1;
  Socket write_ = -1;  // a pipe's other end on POSIX; on Windows the same loopback datagram socket
};

}  // namespace rovuqx::net
