// The headless program's messages on standard error.
#include "app/uHeadlessView.h"

#include <unistd.h>

#include <chrono>

#include "app/uLogStamp.h"
#include "app/uMainTexts.h"

namespace tarvo::app {

void THeadlessView::Line(const std::string& text) {
  const std::string line = FormatLogStamp(std::chrono::system_clock::now()) + "tarvofx-server: " + text + "\n";
  // One write per line, so lines of other threads never interleave inside one.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void THeadlessView::Navigate(const std::string& url) {
  FLocation = url;
  if (FTrace) Line((FLanguage == 'e' ? "page: " : "stránka: ") + url);
}

void THeadlessView::ShowReconnectionPanel(bool visible) {
  if (!visible) return;
  Line(ReconnectionNotice(FLanguage));
}

void THeadlessView::ShowMessage(const std::string& text) { Line(text); }

}  // namespace tarvo::app
