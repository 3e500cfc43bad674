#pragma once
// The table through which the communication wrapper creates the transport of a
// provider. Each transport unit registers its own factory, so the wrapper knows no
// transport class and new transports plug in without touching it.
//
// Usage, in the transport's .cpp (at namespace scope, once per provider):
//   TARVO_REGISTER_TRANSPORT(SERIAL_PORT, TCommunicationSerialPortInterface)
// registers MakeRef<TCommunicationSerialPortInterface>() under "SERIAL_PORT" while the
// program runs (removed again at exit). The class needs a parameterless constructor.
// The macro also defines the symbol tarvo_transport_<provider>, which
// src/comm/CMakeLists.txt asks the linker to keep: nothing else refers to a
// transport unit by name, and an unreferenced object of a static library would
// otherwise be dropped together with its registration. A new provider name needs
// its line there.
//
// By hand (tests, fakes):
//   RegisterTransportFactory("MY_FAKE", [] { return TRef<ITransportInterface>(MakeRef<TFake>()); });
//   UnregisterTransportFactory("MY_FAKE");
//
// Provider names are compared exactly, letter case included.
// Thread rules: every function is thread-safe; factories run outside the table's lock.

#include <functional>
#include <string>

#include "foundation/ui_MyInterfacedObject.h"

namespace tarvo::comm {

class ITransportInterface;

using TTransportFactory = std::function<TRef<ITransportInterface>()>;

// A later registration under the same name replaces the earlier one; false when the
// factory is empty.
bool RegisterTransportFactory(const std::string& providerName, TTransportFactory factory);
// True when one was removed.
bool UnregisterTransportFactory(const std::string& providerName);
bool HasTransportFactory(const std::string& providerName);
// A new transport for the provider; null when none is registered (or it made none).
TRef<ITransportInterface> CreateTransport(const std::string& providerName);

// Registers at construction, unregisters at destruction (what the macro uses).
class TTransportFactoryRegistration {
 public:
  TTransportFactoryRegistration(std::string providerName, TTransportFactory factory);
  ~TTransportFactoryRegistration();
  TTransportFactoryRegistration(const TTransportFactoryRegistration&) = delete;
  TTransportFactoryRegistration& operator=(const TTransportFactoryRegistration&) = delete;

 private:
  std::string FProviderName;
};

}  // namespace tarvo::comm

#define TARVO_REGISTER_TRANSPORT(Provider, Class)                                                        \
  extern "C" {                                                                                           \
  extern const char tarvo_transport_##Provider;                                                          \
  [[gnu::used]] const char tarvo_transport_##Provider = 0;                                               \
  }                                                                                                      \
  static const ::tarvo::comm::TTransportFactoryRegistration tarvoTransportRegistration_##Provider(       \
      #Provider, [] { return ::TRef<::tarvo::comm::ITransportInterface>(::MakeRef<Class>()); })
