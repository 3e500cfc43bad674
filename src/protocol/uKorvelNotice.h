#pragma once
// Notices of the device protocol that a person must see ("SIG stack overload" and the
// receive errors "e1" and "e2"). Library code only hands them to one hook; the user
// interface installs a hook that shows them. Without one they go to the log.
//
// Usage:
//   SetKorvelNoticeHook([](std::string_view text, std::string_view detail) {...});
//   ShowKorvelNotice("e1", e.what());
//   SetKorvelNoticeHook(nullptr);   // back to the log
// The hook is called on the thread that hit the condition, possibly with protocol
// locks held: it must return quickly (queue the text for the window) and never block.

#include <functional>
#include <string_view>

inline constexpr const char* KorvelNoticeSigOverload = "SIG stack overload";
inline constexpr const char* KorvelNoticeReplyError = "e1";
inline constexpr const char* KorvelNoticeSpontaneousError = "e2";

// text: the notice as shown to the user; detail: what went wrong, for diagnostics.
using TKorvelNoticeHook = std::function<void(std::string_view text, std::string_view detail)>;

// Thread-safe. nullptr restores the default (a warning in the log, category "Korvel").
void SetKorvelNoticeHook(TKorvelNoticeHook hook);
// Thread-safe; exceptions of the hook are dropped.
void ShowKorvelNotice(std::string_view text, std::string_view detail = {});
