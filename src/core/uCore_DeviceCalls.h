#pragma once
// How the core calls the module: a call that fails is tried once more (the second
// result counts), and a request that ends in the stack's error (a packet addressed
// $FF arrived, which no module may send) counts as a failed request instead of
// ending the poll thread or the web request.
//
// Thread rules: stateless; any thread.

#include <string>
#include <utility>

#include "foundation/uLog.h"
#include "protocol/uKorvelStack.h"

namespace tarvo::core {

template <class F>
bool TryDeviceCall(F&& call) {
  try {
    return call();
  } catch (const EKorvelStackError& e) {
    LogWarning("Core", std::string("request failed: ") + e.what());
    return false;
  }
}

template <class F>
bool TwoTries(F&& call) {
  return TryDeviceCall(call) || TryDeviceCall(call);
}

}  // namespace tarvo::core
