// The other process of the lease and handoff tests.
//   warm_models_peer hold <file>            take the first-byte lock of <file>; print "locked" or
//                                           "busy"; keep it until stdin ends
//   warm_models_peer probe <file>           exit 0 when the lock could be taken, 3 when busy
//   warm_models_peer park <lock> <log>      under the inference lock <lock>, park a fake GPU model
//                                           (each close() appends a line to <log>); print "parked"
//                                           or "not parked"; run the keeper until stdin ends
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/locks.h"
#include "code/warm_models/tests/fakes.h"

using namespace rovuqx;
using namespace rovuqx::warm_models;

namespace {

void wait_for_stdin_end() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(60);  // never outlive a broken test
  if (argc < 3) return 2;
  const std::string command = argv[1];
  if (command == "hold") {
    auto lease = locks::ByteLock::try_acquire(argv[2]);
    std::cout << (lease ? "locked" : "busy") << std::endl;
    if (lease) wait_for_stdin_end();
    return 0;
  }
  if (command == "probe") return locks::ByteLock::try_acquire(argv[2]) ? 0 : 3;
  if (command == "park" && argc == 4) {
    ModelCache cache;
    auto model = std::make_shared<testing::FakeModel>("cuda");
    model->close_log = argv[3];
    cache.model = model;
    IdleChatModel keeper(cache, {.cycle = 0.01, .gpu = std::make_shared<testing::FakeGpu>()});
    {
      auto inference = locks::ByteLock::try_acquire(argv[2]);
      if (!inference) {
        std::cout << "inference lock busy" << std::endl;
        return 4;
      }
      keeper.park(argv[2]);
    }
    std::cout << (keeper.parked() ? "parked" : "not parked") << std::endl;
    wait_for_stdin_end();
    keeper.shutdown();
    return 0;
  }
  return 2;
}
