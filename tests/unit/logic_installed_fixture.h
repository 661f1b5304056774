// Fixture of the tests that call exported functions: a LinkSys on the fake
// chip installed as the process's instance.
#pragma once

#include <future>
#include <mutex>

#include "tests/unit/logic_fixture.h"

namespace logic_test {

class InstalledTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    LinkSys::SetInstanceForTest(sys_.get());
  }
  std::unique_ptr<LinkSys> sys_;
};

// True when another thread could take m right now.
inline bool FreeForOthers(std::mutex& m) {
  return std::async(std::launch::async,
                    [&m] {
                      if (!m.try_lock()) return false;
                      m.unlock();
                      return true;
                    })
      .get();
}

}  // namespace logic_test
