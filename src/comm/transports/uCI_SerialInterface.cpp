/*
 * Turns serial line settings into text and back, and gives derived transports common setters and
 * notices. A configuration text is parsed key by key and passed to the derived class's Internal*
 * setters without reporting. The public setters call the same Internal* methods under the write
 * lock and then announce the change or an error. Reading goes the other way, through the virtual
 * getters into one text. The modem-line handler has its own mutex, so a receiving thread can fetch
 * it without the transport's lock.
 */
#include "comm/transports/uCI_SerialInterface.h"

#include <algorithm>
#include <cctype>

#include "comm/uCI_ConnectionString.h"

namespace tarvo::comm {

namespace {

// The unsigned char parameter matters: toupper is undefined for negative values, which plain char
// can hold for non-ASCII bytes.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Flags have two spellings: the public setters announce True or False, while GetConfiguration
// writes -1 or 0.
const char* BoolText(bool value) { return value ? "True" : "False"; }
const char* FlagText(bool value) { return value ? "-1" : "0"; }

}  // namespace

std::string SerialParityCodeText(std::uint8_t code) {
  static const char* const texts[] = {"None", "Odd", "Even", "Mark", "Space"};
  return code < 5 ? texts[code] : "";
}

std::string SerialStopBitsCodeText(std::uint8_t code) {
  static const char* const texts[] = {"One", "OneAndHalf", "Two"};
  return code < 3 ? texts[code] : "";
}

// The position in the table is the code, so "even" matches EVEN at index 2 and gives 2. The order
// must therefore match SerialParityCodeText. On false the caller's code is left untouched.
bool SerialParseParity(const std::string& text, std::uint8_t& code) {
  static const char* const names[] = {"NONE", "ODD", "EVEN", "MARK", "SPACE"};
  const std::string u = Upper(text);
  for (std::uint8_t i = 0; i < 5; ++i)
    if (u == names[i]) {
      code = i;
      return true;
    }
  return false;
}

// Accepts the names SerialStopBitsCodeText writes, so a written configuration can be read back,
// and both decimal marks for 1.5. The code stays unset on false.
bool SerialParseStopBits(const std::string& text, std::uint8_t& code) {
  const std::string u = Upper(text);
  if (u == "1" || u == "ONE")
    code = 0;
  else if (u == "1.5" || u == "1,5" || u == "ONEANDHALF")
    code = 1;
  else if (u == "2" || u == "TWO")
    code = 2;
  else
    return false;
  return true;
}

TCommunicationSerialInterface::TCommunicationSerialInterface(std::string className)
    : TCommunicationInternalBufferInterface(std::move(className)) {}

TCommunicationSerialInterface::~TCommunicationSerialInterface() = default;

std::string TCommunicationSerialInterface::GetConfiguration() {
  // Held across all the getters so that the text shows one consistent set of settings; getters
  // that lock for reading themselves nest inside it.
  TReadGuard g(Lock());
  std::string text = TCommunicationInternalBufferInterface::GetConfiguration();
  text += ";baudrate=" + std::to_string(GetBaudRate());
  text += ";databits=" + std::to_string(GetDataBits());
  text += ";stopbits=" + SerialStopBitsCodeText(GetStopBits());
  text += ";parity=" + SerialParityCodeText(GetParity());
  text += std::string(";dtr=") + FlagText(GetDTR());
  text += std::string(";rts=") + FlagText(GetRTS());
  return text;
}

bool TCommunicationSerialInterface::ApplyConfiguration(const std::string& text) {
  // When the base refuses the text, none of the line settings below are touched.
  if (!TCommunicationInternalBufferInterface::ApplyConfiguration(text)) return false;
  std::int32_t number;
  std::string word;
  bool flag;
  std::uint8_t code;
  if (GetIntegerValue(text, "baudrate", number)) InternalSetBaudRate(number);
  if (GetIntegerValue(text, "databits", number)) InternalSetDataBits(static_cast<std::uint8_t>(number));
  // The short circuit means an absent key or an unknown word never reaches the setter, so the
  // parity in force stays and code is not read unset.
  if (GetStringValue(text, "parity", word) && SerialParseParity(word, code)) InternalSetParity(code);
  if (GetStringValue(text, "stopbits", word) && SerialParseStopBits(word, code)) InternalSetStopBits(code);
  if (GetBooleanValue(text, "dtr", flag)) InternalSetDTR(flag);
  if (GetBooleanValue(text, "rts", flag)) InternalSetRTS(flag);
  return true;
}

// The public setters call this with the write lock still held, so notices go out in the order the
// settings were made.
void TCommunicationSerialInterface::ReportSetting(bool applied, const std::string& change, const char* setter,
                                                  const std::string& argument) {
  if (applied)
    DoConfigurationChange(change);
  else
    DoError(setter, {argument}, 0);
}

void TCommunicationSerialInterface::SetBaudRate(std::int32_t value) {
  TWriteGuard g(Lock());
  const std::string text = std::to_string(value);
  ReportSetting(InternalSetBaudRate(value), "baudrate=" + text, "SetBaudRate", text);
}

void TCommunicationSerialInterface::SetDataBits(std::uint8_t bits) {
  TWriteGuard g(Lock());
  const std::string text = std::to_string(bits);
  ReportSetting(InternalSetDataBits(bits), "databits=" + text, "SetDataBits", text);
}

void TCommunicationSerialInterface::SetParity(std::uint8_t code) {
  TWriteGuard g(Lock());
  const std::string text = SerialParityCodeText(code);
  // An unknown code has no text, so if the line refuses code 7, the error carries "7" instead of
  // an empty argument.
  ReportSetting(InternalSetParity(code), "parity=" + text, "SetParity", text.empty() ? std::to_string(code) : text);
}

void TCommunicationSerialInterface::SetStopBits(std::uint8_t code) {
  TWriteGuard g(Lock());
  const std::string text = SerialStopBitsCodeText(code);
  ReportSetting(InternalSetStopBits(code), "stopbits=" + text, "SetStopBits",
                text.empty() ? std::to_string(code) : text);
}

void TCommunicationSerialInterface::SetDTR(bool value) {
  TWriteGuard g(Lock());
  ReportSetting(InternalSetDTR(value), std::string("dtr=") + BoolText(value), "SetDTR", BoolText(value));
}

void TCommunicationSerialInterface::SetRTS(bool value) {
  TWriteGuard g(Lock());
  ReportSetting(InternalSetRTS(value), std::string("rts=") + BoolText(value), "SetRTS", BoolText(value));
}

TCISerialChangeSignalEvent TCommunicationSerialInterface::GetOnChangeSignal() {
  std::lock_guard l(FHandlerLock);
  return FOnChangeSignal;
}

void TCommunicationSerialInterface::SetOnChangeSignal(const TCISerialChangeSignalEvent& handler) {
  std::lock_guard l(FHandlerLock);
  FOnChangeSignal = handler;
}

void TCommunicationSerialInterface::DoChangeSignal(std::int32_t signal, bool state) {
  // The handler is copied under its mutex and called after the mutex is released. It can therefore
  // replace itself through SetOnChangeSignal without deadlock, but a call already under way may
  // still reach the old handler after a replacement.
  TCISerialChangeSignalEvent handler = GetOnChangeSignal();
  if (handler.IsAssigned()) handler(this, signal, state);
}

}  // namespace tarvo::comm
