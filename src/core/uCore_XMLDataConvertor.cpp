/*
 * Turns the records of one module picture into three XML texts. Heartbeat and status are built by
 * plain string appends, so their free text must pass through XmlEscape; the settings are built as
 * a pugixml tree, which escapes on saving. The class methods take a new picture of the data
 * manager on each call, hand it to the matching renderer and keep nothing between calls. The
 * renderers are free functions and also accept a picture taken elsewhere.
 */
#include "core/uCore_XMLDataConvertor.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "core/uCore_DataManager.h"

namespace tarvo::core {

namespace {

const char* Bool01(bool b) { return b ? "1" : "0"; }

// Status-style attribute: name="value" followed by one space.
void Attr(std::string& out, const char* name, const std::string& value) {
  // The value goes in as it is, so text that may hold markup characters must come through
  // XmlEscape first.
  out += name;
  out += "=\"";
  out += value;
  out += "\" ";
}
void Attr(std::string& out, const char* name, long long value) { Attr(out, name, std::to_string(value)); }

// Opens a <din>/<dout> element with the attributes inputs and outputs share.
void IOElementStart(std::string& out, const char* tag, int idx, const std::string& name, bool current, bool val,
                    std::uint8_t onPicture, std::uint8_t offPicture) {
  // The element is left open: callers add their own attributes and then close it. The id is the
  // index plus one, and sts is inverted, 0 meaning current.
  out += '<';
  out += tag;
  out += ' ';
  Attr(out, "id", idx + 1);
  Attr(out, "name", XmlEscape(name));
  Attr(out, "sts", current ? "0" : "1");
  Attr(out, "val", Bool01(val));
  Attr(out, "pic", val ? onPicture : offPicture);
}

// Heartbeat-style attribute: one space, then name="value".
void HeartAttr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

// The output's mode number and length as the web UI shows them.
void OutputModeAndLength(const DM_TOutputData& o, bool requireValidThermostat, int& mde, int& len) {
  const TTarvoThermostat& t = o.Thermostat;
  bool active = t.Bit7 && (!requireValidThermostat || o.ThermostatValid);
  // Pulse mode wins over an active thermostat; it gives 1 when inverted and 2 otherwise.
  if (o.PulseMode) {
    mde = 2 - (o.PulseBit0Inverted ? 1 : 0);
    len = o.PulseLength;
  } else if (active) {
    // Gives 3 to 6: Bit6 adds 2 and Bit5Clear takes 1 away, so both set give 2 - 1 + 4 = 5.
    mde = 2 * (t.Bit6 ? 1 : 0) - (t.Bit5Clear ? 1 : 0) + 4;
    len = t.Value6;
  } else {
    mde = 0;
    len = o.PulseLength;
  }
}

std::string Padded4(std::int32_t v) {
  char buf[32];
  // At least four digits, zero filled: 42 becomes "0042", while 12345 keeps its five digits.
  std::snprintf(buf, sizeof buf, "%4.4d", static_cast<int>(v));
  return buf;
}

// Drops characters an XML 1.0 document cannot carry at all.
std::string XmlClean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the next
    // test would drop them.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') continue;
    out += c;
  }
  return out;
}

// pugixml escapes markup on saving, so the value is only cleaned here; XmlEscape on top would turn
// "&" into "&amp;amp;". The library copies the string, so the temporary may end with this line.
void SetAttr(pugi::xml_node n, const char* name, const std::string& value) {
  n.append_attribute(name).set_value(XmlClean(value).c_str());
}
// Callers cast integers to long long because a plain int converts equally well to long long and to
// bool, which would make the call ambiguous.
void SetAttr(pugi::xml_node n, const char* name, long long value) {
  n.append_attribute(name).set_value(std::to_string(value).c_str());
}
void SetAttr(pugi::xml_node n, const char* name, bool value) { n.append_attribute(name).set_value(Bool01(value)); }

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Tab and line breaks become character references because a parser turns literal ones in an
      // attribute value into spaces.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::string ShortestDouble(double v) {
  char buf[64];
  // to_chars writes no terminating zero, so the string is cut at r.ptr. It also ignores the
  // locale, which keeps the decimal point a ".".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

char TemperatureUnitLetter(int units) {
  static const char letters[] = "CFK";
  return units >= 0 && units <= 2 ? letters[units] : 'C';
}

std::string FormatTemperature(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string s = buf;
  // Small negatives such as -0.04 round to "-0.0"; the sign is dropped.
  if (s == "-0.0") s = "0.0";
  return s;
}

std::string XmlLogText(const std::string& xml) {
  std::string out;
  out.reserve(xml.size() + xml.size() / 16);
  for (char c : xml) {
    out += c;
    if (c == '>') out += '\n';
  }
  return out;
}

std::string RenderHeartbeat(const TModulePicture& picture, char language, const std::string& extra) {
  if (!picture.Valid) return {};
  const DM_TInfoData& info = picture.Info;
  const DM_TConfigurationData& c = *picture.Configuration;
  // Indexed by info.Kind; a kind above 2 gets an empty list instead of a read past the end.
  static const char* const panels[] = {"10,11,13,8,12,16", "10,11,13,8,12", "1,10,11,13,8,12"};
  std::string t = XmlDeclaration;
  t += "<root><heartbeat lang=\"";
  t += XmlEscape(std::string(1, language));
  t += '"';
  HeartAttr(t, "panels", info.Kind <= 2 ? panels[info.Kind] : "");
  HeartAttr(t, "mobile", "1");
  HeartAttr(t, "mode", "4");
  HeartAttr(t, "device", XmlEscape(info.Device));
  HeartAttr(t, "unit", std::string(1, TemperatureUnitLetter(c.TemperatureUnits)));
  // The version in whole tenths, cut and not rounded: 2.37 gives 23. The tiny addend keeps a
  // product that lands just under a whole number from losing a tenth.
  HeartAttr(t, "ver", std::to_string(static_cast<long long>(std::floor(info.Version * 10.0 + 1e-9))));
  HeartAttr(t, "location", XmlEscape(c.Name));
  HeartAttr(t, "level", "2");
  HeartAttr(t, "old", IsModernFirmware(info.Version) ? "0" : "1");
  t += extra;
  t += "/></root>";
  return t;
}

std::string RenderStatus(const TModulePicture& picture) {
  std::string t = XmlDeclaration;
  t += "<root>";
  if (picture.Valid) {
    const DM_TConfigurationData& c = *picture.Configuration;
    const bool inputsCurrent = picture.InputErrors < StaleIOErrors;
    const bool outputsCurrent = picture.OutputErrors < StaleIOErrors;
    // Out of range reads as false / 0, as the live arrays do.
    auto state = [](const std::vector<bool>& v, std::size_t i) { return i < v.size() && v[i]; };
    // Only the first 60 inputs can show a counter; later ones get cnt 0 even when Counters is
    // longer.
    const std::size_t counterLimit = std::min<std::size_t>(60, c.Inputs.size());
    for (std::size_t i = 0; i < c.Inputs.size(); ++i) {
      const DM_TInputData& in = c.Inputs[i];
      // Hidden inputs are skipped, but ids still follow the index: with the second of four hidden,
      // the ids run 1, 3, 4.
      if (!in.Shown) continue;
      int idx = static_cast<int>(i);
      bool val = state(picture.Inputs, i);
      IOElementStart(t, "din", idx, in.Name, inputsCurrent, val, in.OnPicture, in.OffPicture);
      Attr(t, "cmo", 2 * (in.CounterBit1 ? 1 : 0) + (in.CounterBit0 ? 1 : 0));
      // Counters above 2^31 are shown as the module's signed 32-bit value.
      std::uint32_t count = i < counterLimit && i < picture.Counters.size() ? picture.Counters[i] : 0u;
      Attr(t, "cnt", static_cast<std::int32_t>(count));
      t += "/>";
    }
    for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
      const DM_TOutputData& o = c.Outputs[i];
      if (!o.Shown) continue;
      int idx = static_cast<int>(i);
      bool val = state(picture.Outputs, i);
      int mde = 0, len = 0;
      // ThermostatValid is not asked for here, unlike in the settings, so the same output can show
      // a thermostat mode here and 0 there.
      OutputModeAndLength(o, false, mde, len);
      const TTarvoThermostat& th = o.Thermostat;
      IOElementStart(t, "dout", idx, o.Name, outputsCurrent, val, o.OnPicture, o.OffPicture);
      Attr(t, "mde", mde);
      // Five fields in fixed order: Bit6, Bit4, the two limits and the length, as in
      // "1;0;200;250;30". The std::string wrapper is needed because two char pointers cannot be
      // added.
      Attr(t, "pars", std::string(Bool01(th.Bit6)) + ";" + Bool01(th.Bit4) + ";" + std::to_string(th.Limit1) + ";" +
                          std::to_string(th.Limit2) + ";" + std::to_string(len));
      t += "/>";
    }
    if (!c.Thermometers.empty() && c.Thermometers[0].Shown) {
      const DM_TThermometerData& th = c.Thermometers[0];
      t += "<temp ";
      Attr(t, "id", 1);
      Attr(t, "sts", picture.TemperatureErrors >= StaleTemperatureErrors ? "1" : "0");
      Attr(t, "val", FormatTemperature(picture.Temperature));
      Attr(t, "tenb", th.Enabled & 0xFF);
      // The limits are held in tenths: 253 is shown as "25.3".
      Attr(t, "th", FormatTemperature(th.High / 10.0));
      Attr(t, "tl", FormatTemperature(th.Low / 10.0));
      t += "/>";
    }
    t += "<status ";
    Attr(t, "units", std::string(1, TemperatureUnitLetter(c.TemperatureUnits)));
    Attr(t, "location", XmlEscape(c.Name));
    t += "/>";
  }
  t += "</root>";
  return t;
}

bool AppendSettingsSets(pugi::xml_node root, const DM_TInfoData& info, const DM_TConfigurationData& c,
                        char language) {
  // Each section appends its <set> first and checks validity afterwards, so a failure leaves an
  // empty <set> as the last child.
  pugi::xml_node set = root.append_child("set");  // inputs
  if (!c.Valid) return false;
  if (!c.Inputs.empty()) SetAttr(set, "box", 10LL);
  for (std::size_t i = 0; i < c.Inputs.size(); ++i) {
    // Unlike the status, the settings list hidden inputs too and mark them with hide.
    const DM_TInputData& in = c.Inputs[i];
    pugi::xml_node item = set.append_child("item");
    SetAttr(item, "id", static_cast<long long>(i + 1));
    SetAttr(item, "name", in.Name);
    SetAttr(item, "hide", !in.Shown);
    SetAttr(item, "change", in.Change);
    SetAttr(item, "sampl", static_cast<long long>(in.Sampling));
    SetAttr(item, "cnt", static_cast<long long>(2 * (in.CounterBit1 ? 1 : 0) + (in.CounterBit0 ? 1 : 0)));
    SetAttr(item, "on", static_cast<long long>(in.OnPicture));
    SetAttr(item, "off", static_cast<long long>(in.OffPicture));
  }

  set = root.append_child("set");  // outputs
  if (!c.Valid) return false;
  if (!c.Outputs.empty()) SetAttr(set, "box", 11LL);
  for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
    const DM_TOutputData& o = c.Outputs[i];
    const TTarvoThermostat& th = o.Thermostat;
    int mde = 0, len = 0;
    // With true, a thermostat that is not valid counts as inactive: outside pulse mode the output
    // then reports mode 0 and its pulse length.
    OutputModeAndLength(o, true, mde, len);
    pugi::xml_node item = set.append_child("item");
    SetAttr(item, "id", static_cast<long long>(i + 1));
    SetAttr(item, "name", o.Name);
    SetAttr(item, "hide", !o.Shown);
    SetAttr(item, "on", static_cast<long long>(o.OnPicture));
    SetAttr(item, "off", static_cast<long long>(o.OffPicture));
    SetAttr(item, "mde", static_cast<long long>(mde));
    SetAttr(item, "len", static_cast<long long>(len));
    SetAttr(item, "tx", static_cast<long long>(th.Limit1));
    SetAttr(item, "ty", static_cast<long long>(th.Limit2));
    SetAttr(item, "tend", th.Bit4);
    // 0 when Enabled7 is off; otherwise 2 with Even7 set and 1 without.
    SetAttr(item, "nosns", static_cast<long long>(!th.Enabled7 ? 0 : (th.Even7 ? 2 : 1)));
  }

  set = root.append_child("set");  // thermometer
  if (!c.Valid) return false;
  if (!c.Thermometers.empty()) {
    SetAttr(set, "box", 13LL);
    const DM_TThermometerData& th = c.Thermometers[0];
    pugi::xml_node item = set.append_child("item");
    SetAttr(item, "id", 1LL);
    SetAttr(item, "snd", static_cast<long long>(th.Sound));
    SetAttr(item, "hide", !th.Shown);
    // No padding to one decimal here: 1250 gives "125", where FormatTemperature in the status
    // gives "125.0".
    SetAttr(item, "tl", ShortestDouble(th.Low / 10.0));
    SetAttr(item, "th", ShortestDouble(th.High / 10.0));
    SetAttr(item, "enbw", static_cast<long long>(th.Enabled));
  }

  set = root.append_child("set");  // device
  if (!info.Valid) return false;
  SetAttr(set, "box", 12LL);
  std::string mac = info.Mac;
  for (char& ch : mac)
    if (ch == '-') ch = ':';
  SetAttr(set, "mac", mac);
  SetAttr(set, "sn", Padded4(info.ProductNumber) + "/" + Padded4(info.SerialNumber));
  SetAttr(set, "info", info.Info);

  set = root.append_child("set");  // general
  if (!c.Valid) return false;
  SetAttr(set, "box", 8LL);
  SetAttr(set, "units", std::string(1, TemperatureUnitLetter(c.TemperatureUnits)));
  SetAttr(set, "lang", std::string(1, language));
  SetAttr(set, "name", c.Name);

  // Kind decides the tail of the document: 0 adds the serial set, 2 the Ethernet set, and other
  // kinds end after the general one.
  if (info.Kind == 0) {
    set = root.append_child("set");  // serial line
    if (!c.Valid) return false;
    SetAttr(set, "box", 16LL);
    SetAttr(set, "prot", static_cast<long long>(2 - (c.TextIdentity ? 1 : 0)));
    SetAttr(set, "spd", static_cast<long long>(BaudRateIndex(c.BaudRate)));
    SetAttr(set, "addr", static_cast<long long>(c.Address));
  }
  if (info.Kind == 2) {
    set = root.append_child("set");  // Ethernet
    // The Ethernet record has its own validity flag, so a valid configuration alone is not enough
    // to fill this set.
    if (!c.Valid || !c.EthernetValid) return false;
    const TEthernetConfiguration& e = c.Ethernet;
    SetAttr(set, "box", 1LL);
    SetAttr(set, "ip", IPv4ToText(e.IP));
    SetAttr(set, "mask", IPv4ToText(e.Mask));
    SetAttr(set, "gate", IPv4ToText(e.Gateway));
    SetAttr(set, "dip", IPv4ToText(e.DNS));
    SetAttr(set, "wport", static_cast<long long>(e.WebPort));
    SetAttr(set, "lport", static_cast<long long>(e.LocalPort));
    SetAttr(set, "rip", IPv4ToText(e.DestinationIP));
    SetAttr(set, "rport", static_cast<long long>(e.DestinationPort));
    SetAttr(set, "mode", static_cast<long long>(e.Mode));
    SetAttr(set, "mport", static_cast<long long>(e.ModbusPort));
  }
  return true;
}

bool RenderSettings(const TModulePicture& picture, char language, std::string& text) {
  pugi::xml_document doc;
  std::string start = std::string(XmlDeclaration) + "<root/>";
  // parse_default skips declarations, so parse_declaration is needed to keep this one; without it
  // pugixml would save a default declaration that lacks the encoding.
  doc.load_string(start.c_str(), pugi::parse_default | pugi::parse_declaration);
  // Configuration is dereferenced even for a picture that is not valid, so it must be set. The
  // Valid flags of the records then decide how far the document gets.
  const bool ok = AppendSettingsSets(doc.child("root"), picture.Info, *picture.Configuration, language);

  std::ostringstream os;
  doc.save(os, "", pugi::format_raw, pugi::encoding_utf8);
  text = os.str();
  return ok;
}

TXMLDataConvertor::TXMLDataConvertor(TDataManager* dataManager) : FDataManager(dataManager) {
  if (dataManager == nullptr) throw std::invalid_argument("TXMLDataConvertor.Create");
}

bool TXMLDataConvertor::GetHeartbeat(std::string& text) const {
  TModulePicture picture = TakePicture(*FDataManager);
  text = RenderHeartbeat(picture, picture.Language);
  return picture.Valid;
}

bool TXMLDataConvertor::GetStatus(std::string& text) const {
  TModulePicture picture = TakePicture(*FDataManager);
  text = RenderStatus(picture);
  return picture.Valid;
}

bool TXMLDataConvertor::GetSettings(std::string& text) const {
  TModulePicture picture = TakePicture(*FDataManager);
  // Picture.Valid is not consulted: the result comes from the section checks in
  // AppendSettingsSets.
  return RenderSettings(picture, picture.Language, text);
}

}  // namespace tarvo::core
