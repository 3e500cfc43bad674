#include "comm/uCI_Registry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "comm/uCI_Wrapper.h"

using namespace tarvo::comm;

namespace {

// Remembers the text its constructor was given.
class TCaptureLink : public TCommunicationInterface {
 public:
  // The factory hands back only an interface, so the text is kept in a static, where a test can
  // read it without knowing the concrete object. A later construction overwrites it.
  explicit TCaptureLink(const std::string& connectionString) : TCommunicationInterface("TCaptureLink") {
    std::lock_guard<std::mutex> g(CaptureLock());
    LastText() = connectionString;
  }
  // A static inside a function is built on first use, so the mutex exists whenever the first link
  // is constructed, whatever the order of static initialisation.
  static std::mutex& CaptureLock() {
    static std::mutex m;
    return m;
  }
  static std::string& LastText() {
    static std::string text;
    return text;
  }

  bool GetActive() override { return false; }
  std::string GetLinkName() override { return "CAPTURE"; }
  std::int32_t BytesWaiting() override { return 0; }
  void ClearInput() override {}
  void ClearOutput() override {}

 protected:
  bool InternalOpen() override { return false; }
  bool InternalClose(bool) override { return true; }
  std::int32_t InternalWrite(const std::string&) override { return 0; }
  void InternalRead(std::string& data) override { data.clear(); }
  bool ApplyConfiguration(const std::string&) override { return true; }
};

// Behaves exactly like TCaptureLink, but being a distinct type it gives a distinct class value,
// which lets the lookups below tell two entries with the same name apart.
class TOtherLink : public TCaptureLink {
 public:
  using TCaptureLink::TCaptureLink;
};

// Makes no link at all.
TRef<ICommunicationInterface> CreateNothing(const std::string&) { return nullptr; }

const TCommunicationInterfaceClass kCapture = CommunicationInterfaceClass<TCaptureLink>();
const TCommunicationInterfaceClass kOther = CommunicationInterfaceClass<TOtherLink>();
const TCommunicationInterfaceClass kWrapper = CommunicationInterfaceClass<TCommunicationWrapperInterface>();

TEST(ProviderRegistry, TheFourProviderNamesResolveToTheWrapper) {
  // The last two spellings differ from the first four only in case, so they show that the lookup
  // ignores case.
  for (const char* name : {"SERIAL_PORT", "TCP_CLIENT", "FTD_USB", "HID", "serial_port", "Tcp_Client"}) {
    TCommunicationInterfaceClass cls = nullptr;
    ASSERT_TRUE(FindProvider(name, cls)) << name;
    EXPECT_EQ(cls, kWrapper) << name;
  }
  // Starting from a value that is not the wrapper makes a write on the failure path visible.
  TCommunicationInterfaceClass cls = kCapture;
  EXPECT_FALSE(FindProvider("NO_SUCH_PROVIDER", cls));
  EXPECT_EQ(cls, kCapture) << "left untouched";
}

// Runs a script against one name, T_REG, spelled in varying case. After two registrations the list
// holds kCapture then kOther; removing by name drops kCapture, so the next find gives kOther.
// Registering kCapture again puts it behind kOther, and removal by class then takes that later
// entry and leaves kOther in place. The steps depend on each other, so their order matters.
TEST(ProviderRegistry, FirstMatchWinsAndRemovalTakesTheFirstEntry) {
  struct Step {
    const char* op;  // reg / unname / unclass / find
    TCommunicationInterfaceClass cls;
    const char* name;
    bool result;
    TCommunicationInterfaceClass found;  // for find
  } steps[] = {
      {"find", nullptr, "T_REG", false, nullptr},
      {"reg", kCapture, "T_REG", true, nullptr},
      {"reg", kOther, "t_reg", true, nullptr},  // names may repeat
      {"find", nullptr, "T_Reg", true, kCapture},
      {"unname", nullptr, "t_REG", true, nullptr},  // removes the first: kCapture
      {"find", nullptr, "T_REG", true, kOther},
      {"reg", kCapture, "T_REG", true, nullptr},
      {"unclass", kCapture, nullptr, true, nullptr},
      {"find", nullptr, "T_REG", true, kOther},
      {"unclass", kCapture, nullptr, false, nullptr},
      {"unname", nullptr, "T_REG", true, nullptr},
      {"unname", nullptr, "T_REG", false, nullptr},
      {"find", nullptr, "T_REG", false, nullptr},
  };
  int i = 0;
  for (const Step& s : steps) {
    // Copied into a std::string so that the comparisons below compare characters and not pointers.
    const std::string op = s.op;
    SCOPED_TRACE("step " + std::to_string(i++) + " " + op);
    if (op == "reg") {
      EXPECT_EQ(RegisterProvider(s.cls, s.name), s.result);
    } else if (op == "unname") {
      EXPECT_EQ(UnregisterProviderName(s.name), s.result);
    } else if (op == "unclass") {
      EXPECT_EQ(UnregisterProviderClass(s.cls), s.result);
    } else {
      TCommunicationInterfaceClass cls = nullptr;
      EXPECT_EQ(FindProvider(s.name, cls), s.result);
      EXPECT_EQ(cls, s.found);
    }
  }
}

// The link receives its settings separated by a single carriage return, with blanks around keys
// and values gone. In the second case ";\r\n" shrinks to one separator. The case of keys and
// values is kept, and only the first '=' splits a pair, so "host=a=b" survives whole.
TEST(ProviderRegistry, FactoryNormalisesTheTextBeforeCreating) {
  ASSERT_TRUE(RegisterProvider(kCapture, "T_CAPTURE"));
  struct Case {
    const char* connectionString;
    const char* passed;
  } cases[] = {
      {"provider = t_capture ; comport=3", "provider=t_capture\rcomport=3"},
      {"comport=3;\r\nPROVIDER=T_CAPTURE;baudrate=9600", "comport=3\rPROVIDER=T_CAPTURE\rbaudrate=9600"},
      {"provider=T_CAPTURE;host=a=b", "provider=T_CAPTURE\rhost=a=b"},
  };
  for (const Case& c : cases) {
    TRef<ICommunicationInterface> link;
    ASSERT_TRUE(CreateCommunicationInterface(c.connectionString, link)) << c.connectionString;
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->GetActive()) << "the factory does not open the link";
    // Taken only after the link has been created: the constructor locks the same non-recursive
    // mutex, so holding it across the factory call would deadlock.
    std::lock_guard<std::mutex> g(TCaptureLink::CaptureLock());
    EXPECT_EQ(TCaptureLink::LastText(), c.passed);
  }
  EXPECT_TRUE(UnregisterProviderName("T_CAPTURE"));
}

TEST(ProviderRegistry, UnknownProviderCreatesNothingAndLeavesLinkAsItWas) {
  // A provider that is found but returns null has to count as a failure too, just like a name that
  // is not registered.
  ASSERT_TRUE(RegisterProvider(&CreateNothing, "T_NOTHING"));
  TRef<ICommunicationInterface> before = MakeRef<TCaptureLink>("x");
  // In order: no provider key, an unregistered name, an empty text, a key that merely begins with
  // "provider", and a provider that makes nothing.
  for (const char* text : {"comport=3", "provider=NO_SUCH;comport=3", "", "providerX=SERIAL_PORT", "provider=T_NOTHING"}) {
    TRef<ICommunicationInterface> link = before;
    EXPECT_FALSE(CreateCommunicationInterface(text, link)) << text;
    EXPECT_TRUE(link == before) << text;
  }
  EXPECT_TRUE(UnregisterProviderName("T_NOTHING"));
}

// The two lookups differ: the registry ignores case and so creates the wrapper, but the wrapper
// finds no transport for "serial_port". The result is a valid link that stays disabled and refuses
// to open.
TEST(ProviderRegistry, LowerCaseProviderFindsTheWrapperWhichCreatesNoTransport) {
  TRef<ICommunicationInterface> link;
  ASSERT_TRUE(CreateCommunicationInterface("provider = serial_port ; comport=3", link));
  EXPECT_TRUE(Supports<ICommunicationWrapperInterface>(link));
  // The wrapper compares provider names exactly.
  EXPECT_FALSE(link->GetLinkEnabled());
  EXPECT_FALSE(link->Open());
  EXPECT_EQ(link->GetDisplayName(), "WrapperCI: Empty");
}

}  // namespace
