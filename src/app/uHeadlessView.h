#pragma once
// The "window" of the headless program: what a window would show goes to standard
// error as messages (in the current language); the page itself lives in the person's
// browser, which learns link states and I/O changes from the push stream.

#include <string>

#include "app/uIMainView.h"

namespace tarvo::app {

// Thread rules: the controller's thread only.
class THeadlessView final : public IMainView {
 public:
  explicit THeadlessView(bool trace) : FTrace(trace) {}
  void Navigate(const std::string& url) override;
  void Refresh() override {}
  std::string Location() override { return FLocation; }
  void RunScript(const std::string&) override {}  // the push stream carries the change
  void ShowConnectPanel(bool) override {}
  void ShowReconnectionPanel(bool visible) override;
  void ShowMessage(const std::string& text) override;
  void SetBusy(bool) override {}
  void ApplyLanguage(char language) override { FLanguage = language; }

 private:
  void Line(const std::string& text);
  bool FTrace;
  std::string FLocation;
  char FLanguage = 'c';
};

}  // namespace tarvo::app
