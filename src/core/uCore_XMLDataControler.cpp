/*
 * Turns the web UI's quick commands and settings documents into calls on the module's device
 * object. Both entry points lock the device manager first and the data manager second, and hold
 * both across the device traffic, so two commands cannot interleave. A quick command goes through
 * one dispatcher, which fills in reply attributes; when it fails, the thread's last request
 * outcome decides what is reported. A settings document is worked through box by box: a handler
 * reads its attributes with defaults, then sends its writes in a fixed order and gives up at a
 * failed one. The stored configuration is marked invalid before the first box.
 */
#include "core/uCore_XMLDataControler.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "comm/uCI_ConnectionString.h"
#include "core/uCore_DataManager.h"
#include "core/uCore_DeviceCalls.h"
#include "core/uCore_EthernetConfiguration.h"
#include "foundation/uCodePage.h"
#include "core/uCore_TarvoManager.h"
#include "core/uCore_XMLDataConvertor.h"
#include "foundation/uXmlUtils.h"

namespace tarvo::core {

namespace {

// Text bytes after the flag byte, so a whole user-name record is 16 bytes.
constexpr std::size_t UserNameTextSize = 15;

// Leaves value untouched when the name is absent, so a caller's preset stays in force.
bool Param(const TXMLCommandParams& params, const std::string& name, std::string& value) {
  auto it = params.find(name);
  if (it == params.end()) return false;
  value = it->second;
  return true;
}

// False both for a missing parameter and for text that is not a number; callers cannot tell the
// two apart.
bool IntParam(const TXMLCommandParams& params, const std::string& name, std::int32_t& value) {
  std::string text;
  return Param(params, name, text) && ::TryParseInt32(text, value);
}

std::string ReadText(const pugi::xml_node& node, const char* name, const std::string& def) {
  std::string value = def;
  ReadAttrString(node, name, value);
  return value;
}

// "C", "F" or "K" in any letter case as 0, 1, 2; anything else gives the default.
int ReadUnit(const pugi::xml_node& node, const char* name, int def) {
  // Only a one-character text counts: "f" gives 1, while "Fahrenheit" gives def. The cast to
  // unsigned char keeps toupper defined for bytes above 127.
  std::string text;
  if (!ReadAttrString(node, name, text) || text.size() != 1) return def;
  switch (std::toupper(static_cast<unsigned char>(text[0]))) {
    case 'C': return 0;
    case 'F': return 1;
    case 'K': return 2;
    default: return def;
  }
}

TIPv4 ReadAddress(const pugi::xml_node& node, const char* name) {
  TIPv4 ip{};
  ParseIPv4(ReadText(node, name, ""), ip);
  return ip;
}

// Degrees as text to tenths, rounded, kept inside the 16-bit range.
std::int16_t Tenths(double degrees) {
  // For example 21.46 becomes 214.6 and then 215, and -55.0 becomes -550.
  double t = std::round(degrees * 10.0);
  // Written as a negated comparison so that NaN is caught too and becomes -32768. Both limits must
  // be applied before the cast, because converting an out-of-range double to a 16-bit integer is
  // undefined.
  if (!(t >= -32768.0)) t = -32768.0;
  if (t > 32767.0) t = 32767.0;
  return static_cast<std::int16_t>(t);
}

// The user-name record: flag byte, then the text cut or padded to 15 bytes.
std::string UserNameRecord(std::uint8_t flag, const std::string& text) {
  // "Hall" gives the flag, four letters and eleven zero bytes. The cut counts bytes, so SetGeneral
  // converts the name to the single-byte code page first.
  std::string record(1, static_cast<char>(flag));
  std::string t = text.substr(0, UserNameTextSize);
  t.resize(UserNameTextSize, '\0');
  return record + t;
}

// The name part of a user-name reply: without its flag byte, cut before the first zero.
std::string UserNameText(const std::string& reply) {
  // A reply of no bytes or of the flag byte alone gives an empty name.
  std::string name = reply.size() > 1 ? reply.substr(1) : std::string();
  std::size_t zero = name.find('\0');
  if (zero != std::string::npos) name.erase(zero);
  return name;
}

// Old firmware keeps a blank picture as a space; the UI knows it as 3 (on) / 4 (off).
std::uint8_t Picture(std::uint8_t picture, bool on, bool modern) {
  if (!modern && picture == 32) return on ? 3 : 4;
  return picture;
}

}  // namespace

// Keeps plain pointers and owns neither object, so both must outlive the controller.
TXMLDataControler::TXMLDataControler(TDataManager* dataManager, TTarvoManager* tarvoManager)
    : FDataManager(dataManager), FTarvoManager(tarvoManager) {
  if (dataManager == nullptr || tarvoManager == nullptr) throw std::invalid_argument("TXMLDataControler.Create");
}

// The reply document is filled in on failure as well as on success, and outcome may be null.
// Failures the dispatcher finds by itself, without a request, end as Invalid.
bool TXMLDataControler::ExecuteParams(const TXMLCommandParams& params, std::string& reply, TCommandOutcome* outcome) {
  std::string type;
  Param(params, "type", type);
  std::string extra;
  bool result = false;
  TCommandOutcome how = TCommandOutcome::Done;
  {
    // The order of these two guards matters: ExecuteXml takes the same locks in the same order,
    // and swapping them in one place could deadlock. Both are released at the end of this block,
    // before the reply is put together.
    TWriteGuard<TTarvoManager> manager(*FTarvoManager);
    TReadGuard<TDataManager> data(*FDataManager);
    // Clears what an earlier request on this thread left behind. Without it, a command rejected
    // before anything was sent would report that older outcome instead of Invalid.
    SetKorvelLastOutcome(TKorvelOutcome::None);
    if (type.size() == 1) result = TryDeviceCall([&] { return RunParams(type, params, extra); });
    // This thread's last request tells a lost answer from a refusal.
    if (!result) {
      // Ok together with a false result means the device answered but the command was still turned
      // down here, so it counts as Invalid. Outcomes not listed become NotConfirmed: the module
      // may have carried out the command although no usable answer came back.
      switch (KorvelLastOutcome()) {
        case TKorvelOutcome::Refused: how = TCommandOutcome::Refused; break;
        case TKorvelOutcome::NotSent: how = TCommandOutcome::NotSent; break;
        case TKorvelOutcome::Ok:
        case TKorvelOutcome::None: how = TCommandOutcome::Invalid; break;
        default: how = TCommandOutcome::NotConfirmed;
      }
    }
  }
  if (outcome != nullptr) *outcome = how;
  // Replaces whatever the dispatcher had put into extra, so a failed reply carries the outcome and
  // no val or pic.
  if (!result) extra = std::string("outcome=\"") + CommandOutcomeName(how) + "\" ";
  reply = std::string(XmlDeclaration) + "<root><result status=\"" + (result ? "1" : "0") + "\" " + extra +
          "/></root>";
  return result;
}

// Runs with both locks held (device manager write, data manager read).
bool TXMLDataControler::RunParams(const std::string& type, const TXMLCommandParams& params, std::string& extra) {
  // These references stay usable for the whole command because the caller holds both locks.
  TDataManager& dm = *FDataManager;
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  const DM_TConfigurationData& c = dm.Configuration;
  bool modern = IsModernFirmware(dm.Info.Version);
  int count = dm.OutputCount();
  switch (type[0]) {
    case 'A': {
      std::string sts;
      // sts needs exactly one character per output. With four outputs, "1x0x" switches the first
      // on and the third off and sends the second and fourth with their stored state.
      if (!Param(params, "sts", sts) || static_cast<int>(sts.size()) != count) return false;
      // The stored states are needed for 'x', so the command is refused once more than one output
      // error is counted or the configuration is not valid, even when sts has no 'x'.
      if (dm.Fresh->OutputErrorCount() > 1 || !c.Valid) return false;
      TTarvoIOArray states(static_cast<std::size_t>(count), false);
      {
        // Held over the whole loop so that the 'x' entries are taken from the states under one
        // lock; it is released before SetOutputs goes to the device.
        TReadGuard<IFreshData> fresh(*dm.Fresh);
        TRef<IArrayBooleanReadOnly> current = dm.Fresh->GetOutputs();
        for (int i = 0; i < count; ++i) {
          char ch = sts[static_cast<std::size_t>(i)];
          if (ch == '1') states[static_cast<std::size_t>(i)] = true;
          else if (ch == '0') states[static_cast<std::size_t>(i)] = false;
          else if (ch == 'x') states[static_cast<std::size_t>(i)] = current->Get(i);
          else return false;
        }
      }
      return tarvo.SetOutputs(states, true);
    }
    case 'R':
    case 'S': {
      if (!c.Valid) return false;
      // One value for all outputs: on for 'S', off for 'R'.
      TTarvoIOArray states(static_cast<std::size_t>(count), type[0] == 'S');
      return tarvo.SetOutputs(states, true);
    }
    case 'c': {
      // Every counter, or with an id the one counter (the MQTT bridge and the Modbus
      // gateway clear counters one by one).
      if (params.count("id") != 0) {
        std::int32_t id = 0;
        std::uint32_t value = 0;
        // The chain stops at the first failed check, so an id outside 1 to the number of inputs,
        // or above 60, does not reach the device.
        if (!IntParam(params, "id", id) || id < 1 || id > static_cast<std::int32_t>(c.Inputs.size()) || id > 60 ||
            !tarvo.ReadCounter(id, value, true, true))
          return false;
      } else {
        TTarvoCounterArray values;
        if (!tarvo.ReadCounters(values, true, true)) return false;
      }
      // The counts just read are dropped; the reply gives the value after clearing.
      extra = "val=\"0\"";
      return true;
    }
    case 'r':
    case 's': {
      std::int32_t id = 0;
      if (!c.Valid || !IntParam(params, "id", id)) return false;
      bool on = type[0] == 's';
      if (!tarvo.SetOutput(id, on, true, 0)) return false;
      if (id < 1 || id > count) return false;
      const DM_TOutputData& o = c.Outputs[static_cast<std::size_t>(id - 1)];
      // val and pic follow from the command itself, not from reading the output back.
      extra = std::string("val=\"") + (on ? "1" : "0") + "\" pic=\"" +
              std::to_string(on ? Picture(o.OnPicture, true, modern) : Picture(o.OffPicture, false, modern)) + "\"";
      return true;
    }
    case 'p': {
      std::int32_t id = 0;
      if (!c.Valid || !IntParam(params, "id", id) || id < 1 || id > count) return false;
      std::string ptText;
      bool pt = false;
      std::int32_t len = 0;
      // With a readable pt and len the output is set with that length, of which only the low eight
      // bits are sent. If either is missing or unreadable, the command is not refused but sends
      // just the output number.
      bool ok = Param(params, "pt", ptText) && ::TryParseBool(ptText, pt) && IntParam(params, "len", len)
                    ? tarvo.SetOutput(id, pt, true, static_cast<std::uint8_t>(len & 0xFF))
                    : tarvo.SendOutputNumbers({id});
      if (!ok) return false;
      const DM_TOutputData& o = c.Outputs[static_cast<std::size_t>(id - 1)];
      // The state in the reply comes from the output's stored configuration, not from pt.
      bool on = o.PulseBit0Inverted;
      extra = std::string("val=\"") + (on ? "1" : "0") + "\" pic=\"" +
              std::to_string(on ? Picture(o.OnPicture, true, modern) : Picture(o.OffPicture, false, modern)) + "\"";
      return true;
    }
    default: return false;
  }
}

// Not a transaction: boxes written before a failing one stay written in the module. An empty root
// returns before any lock is taken.
bool TXMLDataControler::ExecuteXml(const pugi::xml_node& root) {
  if (!root) return true;
  TWriteGuard<TTarvoManager> manager(*FTarvoManager);
  // A write guard, unlike in ExecuteParams, because the validity flag and the language are changed
  // here.
  TWriteGuard<TDataManager> data(*FDataManager);
  TDataManager& dm = *FDataManager;
  // Done before the first write, so that the configuration is read again even if a later box fails
  // after earlier ones changed the module.
  dm.ValidityLost();
  dm.Configuration.Valid = false;
  bool modern = IsModernFirmware(dm.Info.Version);
  bool ok = true;
  for (pugi::xml_node set = root.first_child(); set && ok; set = set.next_sibling()) {
    // Text, comments and elements with other names are passed over without ending the loop.
    if (set.type() != pugi::node_element || std::string(set.name()) != "set") continue;
    ok = TryDeviceCall([&] {
      // A missing box attribute reads as 0, which no case handles, so it fails and ends the
      // document like an unknown box.
      switch (ReadAttrInteger(set, "box", 0)) {
        case 1: return SetEthernet(set);
        case 8: return SetGeneral(set, modern);
        case 10: return SetInput(set, modern);
        case 11: return SetOutput(set, modern);
        case 13: return SetThermometer(set);
        case 16: return SetSerialLine(set);
        default: return false;
      }
    });
  }
  return ok;
}

bool TXMLDataControler::SetInput(const pugi::xml_node& set, bool modern) {
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  std::uint8_t number = static_cast<std::uint8_t>(ReadAttrInteger(set, "num1", 1));
  std::string name = Utf8ToCp1250(ReadText(set, "str1", ""));
  std::uint8_t on = static_cast<std::uint8_t>(ReadAttrInteger(set, "num2", 3));
  std::uint8_t off = static_cast<std::uint8_t>(ReadAttrInteger(set, "num3", 4));
  std::int32_t mode = ReadAttrInteger(set, "num4", 0);
  // num5 is a hide flag: 0 or a missing attribute means shown.
  bool shown = ReadAttrInteger(set, "num5", 0) == 0;
  std::uint8_t change = ReadAttrInteger(set, "num6", 0) == 1 ? 1 : 0;
  std::uint8_t sampling = static_cast<std::uint8_t>(ReadAttrInteger(set, "num7", 10));

  if (!TwoTries([&] { return tarvo.WriteInputNameEx(number, name, shown, on, off); })) return false;
  // Inputs above 60 skip the counter mode, the same limit as for clearing a counter by id. Bit 1
  // and bit 0 of num4 are passed as separate flags, so 3 sets both and 2 only the first.
  if (number <= 60 && !TwoTries([&] { return tarvo.WriteCounterMode(number, (mode & 2) != 0, (mode & 1) != 0); }))
    return false;
  // Modern firmware takes change reporting per input and the sampling value. Otherwise the
  // reporting call carries no input number, and num7 is not sent.
  if (modern) {
    if (!TwoTries([&] { return tarvo.WriteInputChangeReport(number, change); })) return false;
    return TwoTries([&] { return tarvo.WriteParameter62(sampling); });
  }
  return TwoTries([&] { return tarvo.WriteInputReporting(change); });
}

bool TXMLDataControler::SetOutput(const pugi::xml_node& set, bool modern) {
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  std::uint8_t number = static_cast<std::uint8_t>(ReadAttrInteger(set, "num1", 1));
  std::string name = Utf8ToCp1250(ReadText(set, "str1", ""));
  std::uint8_t on = static_cast<std::uint8_t>(ReadAttrInteger(set, "num2", 3));
  std::uint8_t off = static_cast<std::uint8_t>(ReadAttrInteger(set, "num3", 4));
  bool shown = ReadAttrInteger(set, "num4", 0) == 0;
  std::int32_t m = ReadAttrInteger(set, "num6", 4);
  std::uint8_t length = static_cast<std::uint8_t>(ReadAttrInteger(set, "num7", 1));
  std::int32_t flag = ReadAttrInteger(set, "num8", 0);
  std::int32_t first = ReadAttrInteger(set, "num0", 1250);
  std::int32_t second = ReadAttrInteger(set, "num5", 64986);
  std::int32_t sensor = ReadAttrInteger(set, "num9", 0);

  // One mode number is spread over several flags. 1 gives pulse mode, inverted; 2 gives pulse
  // mode, not inverted; 4, the default, sets only Bit7; 5 sets Bit7, Bit6, Bit5Clear and inverted.
  bool pulseMode = m == 1 || m == 2;
  bool inverted = (m & 1) != 0;
  TTarvoThermostat t;
  t.Output = number;
  t.Bit7 = m > 2;
  t.Bit5Clear = (m & 1) != 0;
  t.Bit6 = m > 4;
  t.Value6 = length;
  t.Bit4 = flag != 0;
  t.Low4 = 1;
  // Going through the unsigned type keeps the low 16 bits, so a page may send a negative limit
  // either as -550 or as 64986.
  t.Limit1 = static_cast<std::int16_t>(static_cast<std::uint16_t>(first));
  t.Limit2 = static_cast<std::int16_t>(static_cast<std::uint16_t>(second));  // 64986 is -550
  // Sensor 0 sets neither flag, 1 sets Enabled7 alone, 2 or more sets both.
  t.Enabled7 = sensor > 0;
  t.Even7 = sensor > 1;

  if (!TwoTries([&] { return tarvo.WriteOutputNameEx(number, name, shown, on, off); })) return false;
  if (!TwoTries([&] { return tarvo.WriteOutputMode(number, pulseMode, length, inverted); })) return false;
  // On firmware that is not modern a failed thermostat write still counts as success, so the
  // remaining boxes are carried out.
  if (!TwoTries([&] { return tarvo.WriteThermostat(t); })) return !modern;
  return true;
}

bool TXMLDataControler::SetThermometer(const pugi::xml_node& set) {
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  bool hidden = ReadAttrInteger(set, "num4", 0) != 0;
  std::int16_t sound = static_cast<std::int16_t>(ReadAttrInteger(set, "num3", 0));
  std::uint8_t enabled = ReadAttrInteger(set, "num2", 0) == 1 ? 1 : 0;
  // The default limits become -550 and 1250 tenths, the same values SetOutput falls back to.
  std::int16_t low = Tenths(ReadAttrFloat(set, "str2", -55.0));
  std::int16_t high = Tenths(ReadAttrFloat(set, "str1", 125.0));

  if (!TwoTries([&] { return tarvo.WriteThermometerSettings(enabled, high, sound, low); })) return false;
  std::string reply;
  // The shown flag shares a record with the user name, so the record is read first and written
  // back with the name kept. SetGeneral does the reverse: it replaces the name and keeps the flag.
  if (!TwoTries([&] { return tarvo.ReadUserName(reply); })) return false;
  std::string record = UserNameRecord(hidden ? 0 : 1, UserNameText(reply));
  return TwoTries([&] { return tarvo.WriteUserName(record); });
}

bool TXMLDataControler::SetGeneral(const pugi::xml_node& set, bool modern) {
  TDataManager& dm = *FDataManager;
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  // The language letter also names the language file: only the two known letters.
  std::string lang = ReadText(set, "str2", "c") + "c";
  // The "c" appended above guarantees a first character even for an empty attribute.
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[0])));
  dm.Language = letter == 'e' ? 'e' : 'c';
  int unit = ReadUnit(set, "str3", 0);

  std::string reply;
  if (!TwoTries([&] { return tarvo.ReadUserName(reply); })) return false;
  // Any nonzero flag byte is normalised to 1, and an empty reply counts as 1.
  std::uint8_t flag = reply.empty() ? 1 : (static_cast<std::uint8_t>(reply[0]) > 0 ? 1 : 0);
  std::string record = UserNameRecord(flag, Utf8ToCp1250(ReadText(set, "str1", "")));
  if (!TwoTries([&] { return tarvo.WriteUserName(record); })) return false;
  // Here too, a failed write is tolerated unless the firmware is modern.
  if (!TwoTries([&] { return tarvo.WriteTemperatureUnits(static_cast<std::uint8_t>(unit)); })) return !modern;
  return true;
}

bool TXMLDataControler::SetSerialLine(const pugi::xml_node& set) {
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  std::uint8_t address = static_cast<std::uint8_t>(ReadAttrInteger(set, "num1", 254));
  int baudRate = BaudRateFromIndex(ReadAttrInteger(set, "num2", 10));
  std::uint8_t protocol = static_cast<std::uint8_t>(ReadAttrInteger(set, "num3", 1));

  // The settings go out under the old address. Only after they succeed is the device object
  // switched to the new one, so that the protocol write below reaches the module there.
  if (!TwoTries([&] { return tarvo.WriteCommSettings(address, baudRate); })) return false;
  tarvo.SetAddress(address);
  // Links made from connection strings do not let the baud rate be changed from here,
  // so the line keeps its rate until the next connect. WriteProtocol sends the $E4 that
  // the protocol write needs itself, so that a second try sends both again.
  return TwoTries([&] { return tarvo.WriteProtocol(protocol); });
}

bool TXMLDataControler::SetEthernet(const pugi::xml_node& set) {
  // Refused before anything is read or sent unless the module is of kind 2.
  if (FDataManager->Info.Kind != 2) return false;
  TEthernetConfiguration e;
  e.IP = ReadAddress(set, "ip1");
  e.Mask = ReadAddress(set, "ip2");
  e.Gateway = ReadAddress(set, "ip3");
  e.DNS = ReadAddress(set, "ip4");
  e.DestinationIP = ReadAddress(set, "ip5");
  e.WebPort = ReadAttrInteger(set, "num1", 80);
  e.LocalPort = ReadAttrInteger(set, "num2", 10001);
  e.Mode = static_cast<std::uint8_t>(ReadAttrInteger(set, "num3", 0));
  e.DestinationPort = ReadAttrInteger(set, "num4", 0);
  e.ModbusPort = ReadAttrInteger(set, "num5", 502);

  std::string host;
  // host stays empty when there is no stack, no link or no such key in the link's configuration
  // text.
  if (TRef<IKorvelStack> stack = FTarvoManager->Tarvo->GetStack())
    if (TRef<tarvo::comm::ICommunicationInterface> link = stack->GetCommunicationInterface())
      tarvo::comm::GetStringValue(link->GetConfiguration(), "host", host);
  int wait = FEthernetWaitMs;
  // A local port of 1 selects the reset instead of a write; the other values read above are then
  // not used.
  if (e.LocalPort == 1) return TwoTries([&] { return ResetEthernetConfiguration(host, wait); });
  return TwoTries([&] { return WriteEthernetConfiguration(host, e, wait); });
}

}  // namespace tarvo::core
