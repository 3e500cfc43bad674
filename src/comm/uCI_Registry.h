#pragma once
// The provider registry: turns a connection string into a working link.
//
// Usage:
//   RegisterProvider(CommunicationInterfaceClass<TMyLink>(), "MY_LINK");   // at unit start
//   TRef<ICommunicationInterface> link;
//   if (CreateCommunicationInterface("provider=MY_LINK;port=3", link)) link->Open();
//   UnregisterProviderName("MY_LINK");                                     // at unit end
//
// Entries keep the order they were added in; names may repeat and lookups take the
// first match, compared without regard to letter case. The factory does not open
// the link. TMyLink needs a constructor taking the connection string.
//
// Thread rules: every function is thread-safe; the factory runs outside the
// registry's lock.

#include <string>

#include "comm/uci_ICommunicationInterface.h"
#include "foundation/ui_MyInterfacedObject.h"

namespace tarvo::comm {

// A "class reference": creates the link from the connection string.
using TCommunicationInterfaceClass = TRef<ICommunicationInterface> (*)(const std::string& connectionString);

template <class T>
TRef<ICommunicationInterface> CreateCommunicationInterfaceOf(const std::string& connectionString) {
  return MakeRef<T>(connectionString);
}
template <class T>
TCommunicationInterfaceClass CommunicationInterfaceClass() {
  return &CreateCommunicationInterfaceOf<T>;
}

// Appends (name, class); true.
bool RegisterProvider(TCommunicationInterfaceClass cls, const std::string& name);
// Removes the first entry of that name (letter case ignored); true when one was removed.
bool UnregisterProviderName(const std::string& name);
// Removes the first entry holding cls; true when one was removed.
bool UnregisterProviderClass(TCommunicationInterfaceClass cls);
// The class of the first entry of that name (letter case ignored); false and cls
// untouched when there is none.
bool FindProvider(const std::string& name, TCommunicationInterfaceClass& cls);

// Removes carriage returns, line feeds and spaces, puts one item per line (each ';'
// becomes a carriage return), looks up the provider named by the first "provider="
// item (key compared without case) and creates the link from that text. False, and
// link untouched, when no provider matches or the class creates nothing.
bool CreateCommunicationInterface(const std::string& connectionString, TRef<ICommunicationInterface>& link);

}  // namespace tarvo::comm
