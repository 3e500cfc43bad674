#include "core/uCore_TarvoManager.h"

#include <cctype>

#include "comm/uCI_Registry.h"
#include "comm/uCI_Wrapper.h"

namespace tarvo::core {

using tarvo::comm::ICommunicationInterface;

namespace {

// The name record split into text and pictures, as the module stores it.
void SplitNameRecord(std::string& name, std::uint8_t& onPicture, std::uint8_t& offPicture) {
  if (name.size() == NameRecordTextSize + 2) {
    onPicture = static_cast<std::uint8_t>(name[18]);
    offPicture = static_cast<std::uint8_t>(name[19]);
    name.erase(18);
  } else {
    onPicture = 0;
    offPicture = 0;
  }
  std::size_t zero = name.find('\0');
  if (zero != std::string::npos) name.erase(zero);
}

// One name read (read(name, number)) taken apart into text, pictures and the shown
// flag (number 0); the same for inputs and outputs.
template <class Read>
bool ReadNameRecord(Read read, std::string& name, bool& shown, std::uint8_t& onPicture, std::uint8_t& offPicture) {
  name.clear();
  std::uint8_t number = 0;
  bool ok = read(name, number);
  // The read drops the reply's trailing zero bytes, pictures of 0 among them; a reply
  // that was read is always a whole record, so the zeros are put back at their places.
  if (ok && name.size() < NameRecordTextSize + 2) name.resize(NameRecordTextSize + 2, '\0');
  SplitNameRecord(name, onPicture, offPicture);
  shown = number == 0;
  return ok;
}

}  // namespace

std::string BuildNameRecord(const std::string& name, std::uint8_t onPicture, std::uint8_t offPicture) {
  std::string record = name.substr(0, NameRecordTextSize);
  record.resize(NameRecordTextSize, '\0');
  record += static_cast<char>(onPicture);
  record += static_cast<char>(offPicture);
  return record;
}

// ---- TTarvoEx ----

TTarvoEx::TTarvoEx(std::uint8_t address) : TTarvo(address) {}

bool TTarvoEx::TestTextIdentity(bool& isTarvo) {
  TRef<IKorvelStack> stack = GetStack();
  if (!stack) return false;
  TRef<ICommunicationInterface> link = stack->GetCommunicationInterface();
  if (!link || !link->GetActive()) return false;
  std::uint8_t adr = GetAddress();
  std::string query = "*B";
  query += adr == KorvelAdrUniversal ? '$' : static_cast<char>(adr);
  query += "?\r";
  std::string answer;
  {
    // Past the device's requests, yet it must not land between $E4 and its write either.
    auto hold = HoldRequests();
    link->Transaction(query, 200, 50, 1000, true, true, nullptr, "", answer);
  }
  for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  isTarvo = answer.find("TARVO") != std::string::npos;
  return true;
}

bool TTarvoEx::WriteProtocol(std::uint8_t value) {
  // The module takes $ED only right after $E4: the two go out together, and a second
  // try by the caller sends both again.
  auto hold = HoldRequests();
  if (!EnableConfiguration()) return false;
  return Command(InstWriteProtocol, std::string(1, static_cast<char>(value)), nullptr, true, -1);
}

bool TTarvoEx::ReadInputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                               std::uint8_t& offPicture) {
  auto read = [&](std::string& text, std::uint8_t& number) { return ReadInputName(index, text, number); };
  return ReadNameRecord(read, name, shown, onPicture, offPicture);
}

bool TTarvoEx::ReadOutputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                                std::uint8_t& offPicture) {
  auto read = [&](std::string& text, std::uint8_t& number) { return ReadOutputName(index, text, number); };
  return ReadNameRecord(read, name, shown, onPicture, offPicture);
}

bool TTarvoEx::WriteInputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                                std::uint8_t offPicture) {
  return WriteInputName(index, BuildNameRecord(name, onPicture, offPicture), shown ? 0 : 2);
}

bool TTarvoEx::WriteOutputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                                 std::uint8_t offPicture) {
  return WriteOutputName(index, BuildNameRecord(name, onPicture, offPicture), shown ? 0 : 2);
}

bool TTarvoEx::WriteInputChangeReport(std::uint8_t index, std::uint8_t value) {
  int count = InputCount();
  if (index < 1 || index > count) return false;
  bool enabled = false;
  TTarvoIOArray states(static_cast<std::size_t>(count), false);
  if (!ReadInputReportMask(enabled, states)) return false;
  if (states.size() < static_cast<std::size_t>(index)) states.resize(index, false);
  states[index - 1u] = value != 0;
  std::uint8_t flag = value != 0 ? 1 : (enabled ? 1 : 0);
  return WriteInputReportMask(flag, states);
}

// ---- TTarvoManager ----

TTarvoManager::TTarvoManager() : Tarvo(MakeRef<TTarvoEx>(KorvelAdrUniversal)) {
  TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
  Tarvo->SetStack(stack);
  if (auto* device = dynamic_cast<TKorvelStackDevice*>(Tarvo.get())) device->SetRequestObserver(&FQuality);
}

TTarvoManager::~TTarvoManager() {
  Disconnect();
  if (auto* device = dynamic_cast<TKorvelStackDevice*>(Tarvo.get())) device->SetRequestObserver(nullptr);
  if (TRef<IKorvelStack> stack = Tarvo->GetStack()) {
    stack->SetCommunicationInterface(nullptr);
    Tarvo->SetStack(nullptr);
  }
}

void TTarvoManager::SetConnectionString(const std::string& connectionString) {
  // Close first, as Disconnect does: a command holding the write lock on a silent
  // module would otherwise keep the new string waiting for its time-out.
  CloseAttachedLink();
  TWriteGuard g(FLock);
  {
    std::lock_guard<std::mutex> s(FPublishLock);
    FConnectionString = connectionString;
  }
  Disconnect();
}

std::string TTarvoManager::GetConnectionString() {
  std::lock_guard<std::mutex> s(FPublishLock);
  return FConnectionString;
}

bool TTarvoManager::Connect() { return Connect(AbortGeneration()); }

std::uint64_t TTarvoManager::AbortGeneration() {
  std::lock_guard<std::mutex> s(FPublishLock);
  return FAbortGeneration;
}

bool TTarvoManager::Connect(std::uint64_t generation) {
  TWriteGuard g(FLock);
  Disconnect();
  std::string connectionString = GetConnectionString();
  TRef<ICommunicationInterface> link;
  if (!tarvo::comm::CreateCommunicationInterface(connectionString, link) || !link) return false;
  {
    // Published or refused in one step with AbortConnect: either it finds this link
    // to close, or this connect sees the abort.
    std::lock_guard<std::mutex> s(FPublishLock);
    if (generation != FAbortGeneration) return false;
    FCommunicationInterface = link;
  }
  if (!link->Open()) return false;  // the unopened link stays until the next Disconnect
  Tarvo->GetStack()->SetCommunicationInterface(link);
  FQuality.LinkOpened();
  return true;
}

void TTarvoManager::AbortConnect() {
  TRef<ICommunicationInterface> made;
  {
    std::lock_guard<std::mutex> s(FPublishLock);
    ++FAbortGeneration;
    made = FCommunicationInterface;
  }
  if (made) {
    // The link's own close waits for an open under way; its transport's forced close
    // breaks that open off (a TCP connect waiting for its time-out).
    if (auto* wrapper = dynamic_cast<tarvo::comm::TCommunicationWrapperInterface*>(made.get())) {
      if (auto transport = wrapper->GetTransport()) transport->Close(true);
    } else {
      made->Close(true);
    }
  }
  CloseAttachedLink();
}

void TTarvoManager::CloseAttachedLink() {
  if (TRef<IKorvelStack> stack = Tarvo->GetStack()) {
    if (TRef<ICommunicationInterface> link = stack->GetCommunicationInterface()) link->Close(false);
  }
}

void TTarvoManager::Disconnect() {
  // Requests that the close below ends were not hung up by the module.
  FQuality.LinkClosing();
  // Before the write lock, which a command may hold while its request waits on a
  // silent module: the close ends that wait (the request fails as a time-out would),
  // so Disconnect does not queue behind it.
  CloseAttachedLink();
  TWriteGuard g(FLock);
  if (TRef<IKorvelStack> stack = Tarvo->GetStack()) {
    if (TRef<ICommunicationInterface> link = stack->GetCommunicationInterface()) link->Close(false);
    stack->SetCommunicationInterface(nullptr);
  }
  // The link made by Connect may never have been attached (its Open failed).
  TRef<ICommunicationInterface> made;
  {
    std::lock_guard<std::mutex> s(FPublishLock);
    made = std::move(FCommunicationInterface);
  }
  if (made) made->Close(false);
}

bool TTarvoManager::IsConnected() {
  // No lock of ours: the stack publishes its link, the link whether it is open.
  TRef<IKorvelStack> stack = Tarvo->GetStack();
  if (!stack) return false;
  TRef<ICommunicationInterface> link = stack->GetCommunicationInterface();
  return link && link->GetActive();
}

TRef<ICommunicationInterface> TTarvoManager::GetCommunicationInterface() {
  std::lock_guard<std::mutex> s(FPublishLock);
  return FCommunicationInterface;
}

}  // namespace tarvo::core
