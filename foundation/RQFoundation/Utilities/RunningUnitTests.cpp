#include "RQFoundation/Utilities/RunningUnitTests.h"

#include "platform/ProcessInfo.h"

namespace RQFoundation {

bool runningUnitTests() { return platform::isRunningUnitTests(); }

}  // namespace RQFoundation
