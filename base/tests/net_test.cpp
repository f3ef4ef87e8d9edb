/*
 * Runs a table of host strings through is_loopback and names the host of a failing row: full
 * spellings of ::1 count, while brackets, an IPv4-mapped address and a shortened IPv4 address do
 * not.
 */
#include "base/net.h"

#include <gtest/gtest.h>

namespace rovuqx::net {
namespace {

TEST(Net, LoopbackIsLocalhostOrAnAddressOfTheLoopbackRange) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},    {"127.0.0.1", true},   {"127.255.0.9", true}, {"::1", true},
      {"0:0:0:0:0:0:0:1", true}, {"0000::0001", true}, {"128.0.0.1", false}, {"::2", false},
      {"::ffff:127.0.0.1", false}, {"127.1", false},   {"localhost.example", false}, {"example.com", false},
      {"", false},            {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace rovuqx::net
