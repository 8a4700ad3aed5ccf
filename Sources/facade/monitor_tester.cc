// tarvo::TVKZarnTester: the host's entry to the monitor tester. The tester
// is a runtime object owned by a shared pointer, so its timers can reach it
// through the runtime while it lives.
#include "tarvo/monitor_tester.h"

#include "monitor/tester/TVKZarnTester.h"

namespace tarvo {

struct TVKZarnTester::Impl {
  std::shared_ptr<::TVKZarnTester> tester = std::make_shared<::TVKZarnTester>();
};

TVKZarnTester::TVKZarnTester() : impl_(std::make_unique<Impl>()) {}
TVKZarnTester::~TVKZarnTester() = default;

void TVKZarnTester::notFoundSelectorCrash() { impl_->tester->notFoundSelectorCrash(); }
void TVKZarnTester::wrongFormatCrash() { impl_->tester->wrongFormatCrash(); }
void TVKZarnTester::deadSignalCrash() { impl_->tester->deadSignalCrash(); }
void TVKZarnTester::nsexceptionCrash() { impl_->tester->nsexceptionCrash(); }
void TVKZarnTester::cppexceptionCrash() { impl_->tester->cppexceptionCrash(); }
void TVKZarnTester::cppToNsExceptionCrash() { impl_->tester->cppToNsExceptionCrash(); }
void TVKZarnTester::childNsexceptionCrash() { impl_->tester->childNsexceptionCrash(); }
void TVKZarnTester::overflowCrash() { impl_->tester->overflowCrash(); }
void TVKZarnTester::generateMainThreadLagLog() { impl_->tester->generateMainThreadLagLog(); }
void TVKZarnTester::generateMainThreadBlockToBeKilledLog() { impl_->tester->generateMainThreadBlockToBeKilledLog(); }
void TVKZarnTester::testSpecialSceneOfLag() { impl_->tester->testSpecialSceneOfLag(); }
void TVKZarnTester::costCPUALot() { impl_->tester->costCPUALot(); }
void TVKZarnTester::writeMassData() { impl_->tester->writeMassData(); }
void TVKZarnTester::readMassData() { impl_->tester->readMassData(); }

}  // namespace tarvo
