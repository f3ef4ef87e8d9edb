// The OS side of base/net.h on Windows: the socket library's address parser, which reads the
// same forms.
#include "base/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace rovuqx::net {

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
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

}  // namespace rovuqx::net
