#pragma once
// A main window that records what the controller asked of it, each with the time of
// the clock it was given, for the controller's tests.
// Include as "tests/support/uFakeMainView.h". Thread rules: the controller's thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "app/uAppClock.h"
#include "app/uIMainView.h"

class TFakeMainView final : public tarvo::app::IMainView {
 public:
  struct TEntry {
    std::int64_t AtMs;
    std::string Text;
  };

  explicit TFakeMainView(const tarvo::app::IClock& clock) : FClock(&clock) {}

  void Navigate(const std::string& url) override {
    Navigations.push_back({FClock->NowMs(), url});
    LocationText = url;
  }
  void Refresh() override { ++Refreshes; }
  std::string Location() override { return LocationText; }
  void RunScript(const std::string& script) override { Scripts.push_back({FClock->NowMs(), script}); }
  void ShowConnectPanel(bool visible) override { ConnectPanel = visible; }
  void ShowReconnectionPanel(bool visible) override {
    ReconnectionPanel = visible;
    if (visible) ReconnectionShownAt.push_back(FClock->NowMs());
  }
  void ShowMessage(const std::string& text) override { Messages.push_back({FClock->NowMs(), text}); }
  void SetBusy(bool busy) override {
    BusyDepth += busy ? 1 : -1;
    if (busy) ++BusyCount;
  }
  void ApplyLanguage(char language) override { Languages.push_back(language); }
  void ShowConnecting(bool connecting) override {
    Connecting += connecting ? 1 : -1;
    if (connecting) ++ConnectingShown;
  }

  // The navigations whose URL contains part.
  std::vector<TEntry> NavigationsTo(const std::string& part) const {
    std::vector<TEntry> found;
    for (const TEntry& e : Navigations)
      if (e.Text.find(part) != std::string::npos) found.push_back(e);
    return found;
  }

  std::vector<TEntry> Navigations;
  std::vector<TEntry> Scripts;
  std::vector<TEntry> Messages;
  std::vector<std::int64_t> ReconnectionShownAt;
  std::vector<char> Languages;
  std::string LocationText;
  bool ConnectPanel = false;
  bool ReconnectionPanel = false;
  int BusyDepth = 0;
  int BusyCount = 0;
  int Connecting = 0;       // attempts under way (shown, not yet ended)
  int ConnectingShown = 0;  // attempts shown in all
  int Refreshes = 0;

 private:
  const tarvo::app::IClock* FClock;
};
