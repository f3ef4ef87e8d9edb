// Host names and addresses as text, for the checks that keep traffic on this machine.
//
// The OS parts are in net_posix.cpp and net_win32.cpp. Thread-safe.
#pragma once

#include <string_view>

namespace rovuqx::net {

// True for "localhost" and for a literal address of the loopback range: IPv4 127.0.0.0/8 in
// dotted-decimal form, IPv6 ::1 in any of its spellings (no brackets, no zone). Letter case counts:
// pass a lower-cased name.
bool is_loopback(std::string_view host);

// True for a literal IPv6 address in any of its spellings (no brackets, no zone); a dotted IPv4
// address is none.
bool is_ipv6(std::string_view text);

}  // namespace rovuqx::net
