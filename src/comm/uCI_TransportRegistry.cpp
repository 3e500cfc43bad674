/*
 * Maps provider names to transport factories behind one mutex. Registration objects add their
 * entry when constructed and erase it by name when destroyed; CreateTransport looks a name up and
 * runs a copy of its factory.
 */
#include "comm/uCI_TransportRegistry.h"

#include "comm/uCI_CommunicationInterface.h"

#include <map>
#include <mutex>

namespace tarvo::comm {

namespace {

struct TFactoryTable {
  std::mutex Lock;
  std::map<std::string, TTransportFactory> Factories;
};

// Built on first use: transport units register from their static initialisers, in
// an order nobody controls.
TFactoryTable& Table() {
  // Complete before the constructor of a static registration that stores a factory returns, so it
  // is destroyed after that object, whose destructor still needs it.
  static TFactoryTable table;
  return table;
}

}  // namespace

bool RegisterTransportFactory(const std::string& providerName, TTransportFactory factory) {
  if (!factory) return false;
  TFactoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.Lock);
  t.Factories[providerName] = std::move(factory);
  return true;
}

bool UnregisterTransportFactory(const std::string& providerName) {
  TFactoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.Lock);
  return t.Factories.erase(providerName) > 0;
}

bool HasTransportFactory(const std::string& providerName) {
  TFactoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.Lock);
  return t.Factories.count(providerName) > 0;
}

TRef<ITransportInterface> CreateTransport(const std::string& providerName) {
  TTransportFactory factory;
  {
    TFactoryTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    auto it = t.Factories.find(providerName);
    if (it == t.Factories.end()) return nullptr;
    // Copied so it can run unlocked: a factory calling back into this table would otherwise
    // deadlock, and unregistering it meanwhile cannot destroy the copy.
    factory = it->second;
  }
  return factory();
}

TTransportFactoryRegistration::TTransportFactoryRegistration(std::string providerName, TTransportFactory factory)
    : FProviderName(std::move(providerName)) {
  RegisterTransportFactory(FProviderName, std::move(factory));
}

TTransportFactoryRegistration::~TTransportFactoryRegistration() { UnregisterTransportFactory(FProviderName); }

}  // namespace tarvo::comm
