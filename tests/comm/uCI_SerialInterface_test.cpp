/*
 * Tests what the serial base class does by itself: parsing a configuration text, writing it back,
 * announcing changes and errors, and passing on line signals. A fake transport replaces the
 * device; setters and texts end up in its InternalSet functions, which log the call and then store
 * or refuse the value. The getters return the stored values, so a configuration written out
 * reflects what was accepted. The code tables for parity and stop bits are checked directly at the
 * end.
 */
#include "comm/transports/uCI_SerialInterface.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/comm/uTestTransportRecorder.h"

namespace tarvo::comm {
namespace {

// A serial-line transport without a line: records the Internal* calls and refuses
// what the test tells it to.
class TRecordingSerial : public TCommunicationSerialInterface {
 public:
  TRecordingSerial() : TCommunicationSerialInterface("TRecordingSerial") {}
  std::vector<std::string> Calls;
  // Affects only the InternalSet functions, which then return false and leave the stored value as
  // it was.
  bool Refuse = false;

  bool IsOpen() override { return false; }
  std::string GetProviderName() override { return "TEST_SERIAL"; }
  void ClearOutput() override {}
  std::int32_t GetBaudRate() override { return Baud; }
  bool GetRTS() override { return Rts; }
  bool GetDTR() override { return Dtr; }
  bool GetCTS() override { return false; }
  bool GetDSR() override { return false; }
  bool GetRing() override { return false; }
  bool GetRLSD() override { return false; }
  std::uint8_t GetStopBits() override { return Stop; }
  std::uint8_t GetParity() override { return Parity; }
  std::uint8_t GetDataBits() override { return Bits; }
  std::int32_t GetOutBufSize() override { return 0; }
  void SetOutBufSize(std::int32_t) override {}
  std::int32_t GetInBufSize() override { return 0; }
  void SetInBufSize(std::int32_t) override {}

  // Lets a test raise a line signal as a real port would, since there is no hardware to do it.
  void Signal(std::int32_t signal, bool state) { DoChangeSignal(signal, state); }

  // These starting values are what the first expected text in WritesTheSettingsBackReadably spells
  // out: code 0 is "None" for parity and "One" for stop bits.
  std::int32_t Baud = 9600;
  std::uint8_t Bits = 8, Parity = 0, Stop = 0;
  bool Dtr = true, Rts = true;

 protected:
  bool InternalOpen() override { return false; }
  bool InternalClose(bool) override { return true; }
  std::int32_t InternalWrite(const std::string&) override { return 0; }
  bool InternalSetBaudRate(std::int32_t v) override { return Record("baud", v, Baud, v); }
  bool InternalSetParity(std::uint8_t v) override { return Record("parity", v, Parity, v); }
  bool InternalSetStopBits(std::uint8_t v) override { return Record("stop", v, Stop, v); }
  bool InternalSetDataBits(std::uint8_t v) override { return Record("bits", v, Bits, v); }
  bool InternalSetDTR(bool v) override { return Record("dtr", v, Dtr, v); }
  bool InternalSetRTS(bool v) override { return Record("rts", v, Rts, v); }

 private:
  // The value is passed a second time as an int so that it is logged as a number: parity code 3
  // gives "parity=3" and true gives "dtr=1".
  template <class T, class V>
  bool Record(const char* name, int shown, T& field, V value) {
    // Logged before the refusal check, so an empty Calls means the base class never asked, not
    // that the value was refused.
    Calls.push_back(std::string(name) + "=" + std::to_string(shown));
    if (Refuse) return false;
    field = static_cast<T>(value);
    return true;
  }
};

TEST(SerialInterface, ReadsEveryKeyInOrderAndSkipsUnknownWords) {
  auto t = MakeRef<TRecordingSerial>();
  t->SetConfiguration(
      "provider=TEST_SERIAL;rts=0;dtr=false;stopbits=1,5;parity=mark;databits=263;baudrate=31250");
  // The text lists the keys back to front, yet the calls come in a fixed order starting with the
  // baud rate. 263 does not fit the eight-bit data size and keeps its low byte, 263 - 256 = 7.
  // "1,5" becomes stop code 1 and "mark" parity code 3.
  EXPECT_EQ(t->Calls, (std::vector<std::string>{"baud=31250", "bits=7", "parity=3", "stop=1",
                                                "dtr=0", "rts=0"}));
  t->Calls.clear();
  t->SetConfiguration("parity=sideways;stopbits=3;dtr=maybe;baudrate=x");
  // A value that cannot be read never reaches the transport, so the current setting stays.
  EXPECT_TRUE(t->Calls.empty());
  t->Refuse = true;  // refused values in a text are skipped without an error
  test::TTestTransportRecorder rec;
  rec.SubscribeAll(*t);
  t->SetConfiguration("baudrate=7");
  // The single event carries the text as it was given; a refused value adds no error event here,
  // unlike the single setters.
  EXPECT_EQ(rec.Events(), std::vector<std::string>{"config:baudrate=7"});
}

TEST(SerialInterface, WritesTheSettingsBackReadably) {
  auto t = MakeRef<TRecordingSerial>();
  EXPECT_EQ(t->GetConfiguration(),
            "provider=TEST_SERIAL;baudrate=9600;databits=8;stopbits=One;parity=None;dtr=-1;rts=-1");
  // Goes in with rts=1 and comes back as rts=-1: a flag is written as -1 for on, while 1 is also
  // accepted when reading.
  t->SetConfiguration("baudrate=250000;databits=5;stopbits=OneAndHalf;parity=Space;dtr=0;rts=1");
  const std::string text = t->GetConfiguration();
  EXPECT_EQ(text,
            "provider=TEST_SERIAL;baudrate=250000;databits=5;stopbits=OneAndHalf;parity=Space;dtr=0;rts=-1");
  // A fresh object still has the defaults, so equal texts prove that the text alone carries the
  // whole state.
  auto again = MakeRef<TRecordingSerial>();
  again->SetConfiguration(text);
  EXPECT_EQ(again->GetConfiguration(), text);
}

TEST(SerialInterface, SettersReportSuccessAndFailureByName) {
  auto t = MakeRef<TRecordingSerial>();
  test::TTestTransportRecorder rec;
  rec.SubscribeAll(*t);
  t->SetBaudRate(19200);
  t->SetParity(2);
  t->SetStopBits(2);
  t->SetDataBits(7);
  t->SetDTR(false);
  t->SetRTS(true);
  // From here on the same six setters are refused: the event changes from "config:" to "error:"
  // with the setter's name and the value that was asked for, again as readable text, such as Space
  // for parity 4.
  t->Refuse = true;
  t->SetBaudRate(0);
  t->SetParity(4);
  t->SetStopBits(1);
  t->SetDataBits(4);
  t->SetDTR(true);
  t->SetRTS(false);
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"config:baudrate=19200", "config:parity=Even", "config:stopbits=Two",
                                      "config:databits=7", "config:dtr=False", "config:rts=True",
                                      "error:SetBaudRate|0", "error:SetParity|Space",
                                      "error:SetStopBits|OneAndHalf", "error:SetDataBits|4",
                                      "error:SetDTR|True", "error:SetRTS|False"}));
}

TEST(SerialInterface, ChangeSignalReachesItsHandler) {
  auto t = MakeRef<TRecordingSerial>();
  std::vector<std::string> seen;
  t->Signal(SerialSignalCts, true);  // no handler: nothing happens
  t->SetOnChangeSignal(TCISerialChangeSignalEvent::Callback(
      &seen, [&](ISerialTransportInterface* sender, std::int32_t signal, bool state) {
        // The handler must be given the transport itself. The cast is needed to compare the same
        // base-class pointer on both sides.
        EXPECT_EQ(sender, static_cast<ISerialTransportInterface*>(t.get()));
        seen.push_back(std::to_string(signal) + (state ? "+" : "-"));
      }));
  t->Signal(SerialSignalCts, true);
  t->Signal(SerialSignalRlsd, false);
  // Only the two signals raised after the handler was set appear: CTS has number 1 and RLSD number
  // 5.
  EXPECT_EQ(seen, (std::vector<std::string>{"1+", "5-"}));
}

TEST(SerialInterface, CodeTextsAndTheirReaders) {
  // 99 is not a valid code, so a reader that returned true without storing anything would fail the
  // first check.
  std::uint8_t code = 99;
  for (const char* s : {"1", "one", "ONE"}) EXPECT_TRUE(SerialParseStopBits(s, code) && code == 0) << s;
  for (const char* s : {"1.5", "1,5", "OneAndHalf"}) EXPECT_TRUE(SerialParseStopBits(s, code) && code == 1) << s;
  for (const char* s : {"2", "two"}) EXPECT_TRUE(SerialParseStopBits(s, code) && code == 2) << s;
  // Only the listed spellings count; the text is not read as a number, or "1.0" would pass as one
  // stop bit.
  EXPECT_FALSE(SerialParseStopBits("1.0", code));
  // Text and code must be inverse over the five parity codes, 0 to 4; the first code beyond them
  // gives an empty text.
  for (std::uint8_t p = 0; p < 5; ++p) {
    EXPECT_TRUE(SerialParseParity(SerialParityCodeText(p), code));
    EXPECT_EQ(code, p);
  }
  EXPECT_EQ(SerialParityCodeText(5), "");
  EXPECT_EQ(SerialStopBitsCodeText(3), "");
}

}  // namespace
}  // namespace tarvo::comm
