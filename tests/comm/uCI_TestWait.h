#pragma once
// The shared test waits, under the link tests' namespace.

#include "tests/support/uTestWait.h"

namespace tarvo::comm::test {
using ::ElapsedMs;
using ::WaitUntil;
}  // namespace tarvo::comm::test
