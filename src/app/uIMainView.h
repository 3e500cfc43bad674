#pragma once
// What the main controller asks of the window around it: the embedded browser
// (navigate, refresh, read the location, run a script in the page), the connect and
// reconnection panels, modal messages, the busy cursor and the language of its texts.
// The desktop window implements it with Qt; the headless program logs what a window
// would show; the tests record it.

#include <string>

namespace tarvo::app {

// Thread rules: called on the controller's thread only (a window posts what it is
// asked to its own thread).
class IMainView {
 public:
  virtual ~IMainView() = default;
  // A URL or a file path (the background page).
  virtual void Navigate(const std::string& url) = 0;
  virtual void Refresh() = 0;
  // The browser's current location; empty when it cannot be read.
  virtual std::string Location() = 0;
  // Runs the text as script in the current page; errors are the view's to ignore.
  virtual void RunScript(const std::string& script) = 0;
  virtual void ShowConnectPanel(bool visible) = 0;
  virtual void ShowReconnectionPanel(bool visible) = 0;
  // A message box with the text, modal to the window. The desktop's returns at once
  // (the box stays up on the window's thread); nothing after it waits for the person.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void SetBusy(bool busy) = 0;
  // A connection attempt started (true) or ended (false): the desktop's connect
  // overlay says so and offers Cancel meanwhile.
  virtual void ShowConnecting(bool /*connecting*/) {}
  // The language letter changed (or settings were loaded): translate the window,
  // set its caption. The controller has already switched its own message texts.
  virtual void ApplyLanguage(char language) = 0;
};

}  // namespace tarvo::app
