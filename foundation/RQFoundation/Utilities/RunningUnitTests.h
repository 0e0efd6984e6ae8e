// Whether the process is one of the project's own test programs (their main
// marks the process). Read again on every call.
#pragma once

namespace RQFoundation {

bool runningUnitTests();

}  // namespace RQFoundation
