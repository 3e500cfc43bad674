/*
 * Hands each notice to the one installed hook or, without a hook, to the warning log. The hook is
 * swapped and copied under a mutex but runs outside it on a shared copy, so it may install another
 * hook without deadlock and stays alive until it returns.
 */
#include "protocol/uKorvelNotice.h"

#include <memory>
#include <mutex>
#include <string>

#include "foundation/uLog.h"

namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const TKorvelNoticeHook>& Hook() {
  static std::shared_ptr<const TKorvelNoticeHook> h;
  return h;
}

}  // namespace

void SetKorvelNoticeHook(TKorvelNoticeHook hook) {
  auto h = hook ? std::make_shared<const TKorvelNoticeHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> g(HookMutex());
  Hook() = std::move(h);
}

void ShowKorvelNotice(std::string_view text, std::string_view detail) {
  std::shared_ptr<const TKorvelNoticeHook> h;
  {
    std::lock_guard<std::mutex> g(HookMutex());
    h = Hook();
  }
  try {
    if (h) {
      (*h)(text, detail);
    } else {
      std::string line(text);
      if (!detail.empty()) line.append(": ").append(detail);
      LogWarning("Korvel", line);
    }
  } catch (...) {
    // A notice must never disturb the protocol path that raised it.
  }
}
