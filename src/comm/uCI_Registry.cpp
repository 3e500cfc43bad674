/*
 * Keeps an ordered list of provider names and creator functions behind one lock, and builds links
 * from connection strings. CreateCommunicationInterface normalises the string, picks out the
 * provider name, has FindProvider copy the creator out under the lock, then calls it with the lock
 * released. A creator may therefore use the registry itself without deadlock.
 */
#include "comm/uCI_Registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <vector>

namespace tarvo::comm {

namespace {

struct TProviderEntry {
  std::string Name;
  TCommunicationInterfaceClass Class;
};

// Changed at unit start and end only, but unit order is not ours to control and tests
// run several threads: one lock for the list.
struct TProviderList {
  std::mutex Lock;
  std::vector<TProviderEntry> Entries;
};

TProviderList& Providers() {
  static TProviderList list;  // built on first use, so any unit may register at start
  return list;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // The size test must come first: this form of std::equal reads b as far as a reaches.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // toupper is undefined for negative values other than EOF, hence the casts for bytes
           // above 127.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool RegisterProvider(TCommunicationInterfaceClass cls, const std::string& name) {
  TProviderList& p = Providers();
  std::lock_guard<std::mutex> g(p.Lock);
  p.Entries.push_back({name, cls});
  return true;
}

bool UnregisterProviderName(const std::string& name) {
  TProviderList& p = Providers();
  std::lock_guard<std::mutex> g(p.Lock);
  auto it = std::find_if(p.Entries.begin(), p.Entries.end(),
                         [&](const TProviderEntry& e) { return EqualsNoCase(e.Name, name); });
  if (it == p.Entries.end()) return false;
  p.Entries.erase(it);
  return true;
}

bool UnregisterProviderClass(TCommunicationInterfaceClass cls) {
  TProviderList& p = Providers();
  std::lock_guard<std::mutex> g(p.Lock);
  auto it = std::find_if(p.Entries.begin(), p.Entries.end(), [&](const TProviderEntry& e) { return e.Class == cls; });
  if (it == p.Entries.end()) return false;
  p.Entries.erase(it);
  return true;
}

bool FindProvider(const std::string& name, TCommunicationInterfaceClass& cls) {
  TProviderList& p = Providers();
  std::lock_guard<std::mutex> g(p.Lock);
  for (const TProviderEntry& e : p.Entries) {
    if (EqualsNoCase(e.Name, name)) {
      cls = e.Class;
      return true;
    }
  }
  return false;
}

bool CreateCommunicationInterface(const std::string& connectionString, TRef<ICommunicationInterface>& link) {
  std::string text;
  text.reserve(connectionString.size());
  for (char c : connectionString) {
    // Line breaks already in the string go before ';' becomes one, so only ';' separates items:
    // "provider=MY_LINK; port=3" turns into "provider=MY_LINK", a carriage return and "port=3".
    // Spaces inside values are lost too.
    if (c == '\r' || c == '\n' || c == ' ') continue;
    text += c == ';' ? '\r' : c;
  }

  std::string providerName;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line, '\r');) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them; items without one are skipped.
    if (eq != std::string::npos && EqualsNoCase(line.substr(0, eq), "provider")) {
      providerName = line.substr(eq + 1);
      break;
    }
  }

  TCommunicationInterfaceClass cls = nullptr;
  if (!FindProvider(providerName, cls) || cls == nullptr) return false;
  TRef<ICommunicationInterface> created = cls(text);
  if (!created) return false;
  link = std::move(created);
  return true;
}

}  // namespace tarvo::comm
