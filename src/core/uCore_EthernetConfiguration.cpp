#include "core/uCore_EthernetConfiguration.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/uCore_SetupSocket.h"

namespace tarvo::core {

namespace {

constexpr int ConnectTimeoutMs = 3000;
constexpr int DrainPauseMs = 20;

// A failed send or receive inside a dialogue; the dialogue then answers false.
struct ESetupDialogue : std::runtime_error {
  using std::runtime_error::runtime_error;
};


std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ParseDecimal(const std::string& text, std::int64_t& value) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > 0x80000000LL) return false;
  }
  value = negative ? -v : v;
  return value >= INT32_MIN && value <= INT32_MAX;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void SendText(TSetupSocket& socket, const std::string& text) {
  if (!socket.Send(text)) throw ESetupDialogue("send");
}

// One number as the menu takes it.
std::string NumberLine(long value) { return std::to_string(value) + "\r\n"; }

// An address: its four numbers, one per line, as one answer.
std::string AddressLines(const TIPv4& ip) {
  std::string text;
  for (std::uint8_t b : ip) text += NumberLine(b);
  return text;
}

std::string Drain(TSetupSocket& socket, bool pause) {
  std::string text;
  DrainSocket(socket, pause, text);
  return text;
}

std::string TrimRight(const std::string& s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(0, e);
}

// The module asks something and waits for us: nothing more is coming.
bool EndsWithPrompt(const std::string& text) {
  const std::string t = TrimRight(text);
  return !t.empty() && (t.back() == '?' || t.back() == ':' || t.back() == ')');
}

// The greeting's last line ("Press Enter for Setup Mode").
bool GreetingDone(const std::string& text) {
  std::size_t at = text.find("Setup Mode");
  return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// The menu page ends with its choice prompt ("Your choice ? ").
bool PageDone(const std::string& text) {
  const std::string t = TrimRight(text);
  return !t.empty() && t.back() == '?';
}

// One line of answer (leaving the menu: "Exiting without save !").
bool LineDone(const std::string& text) {
  std::size_t start = text.find_first_not_of("\r\n ");
  return start != std::string::npos && text.find('\n', start) != std::string::npos;
}

// The module's next question: a line of its own that ends as a prompt does (the
// continuation of an address, ".(168) ", is no new line, and no next question).
bool NextPrompt(const std::string& text) {
  const std::size_t eol = text.find_last_of('\n');
  return eol != std::string::npos && EndsWithPrompt(text.substr(eol + 1));
}

// Waits at most waitMs for the module's answer, appending what arrives to text, and
// ends as soon as complete(text) holds; the full time only when it does not.
void Await(TSetupSocket& socket, int waitMs, std::string& text, bool (*complete)(const std::string&)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  while (!complete(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !socket.WaitReadable(static_cast<int>(left.count()))) return;
    if (socket.BytesWaiting() <= 0) return;  // the module hung up: nothing more comes
    std::string chunk;
    if (!socket.Receive(chunk)) throw ESetupDialogue("receive");
    text += chunk;
  }
}

// Common frame of every dialogue: connect, run, and close whatever happens.
bool RunDialogue(const std::string& host, int port, const std::function<bool(TSetupSocket&)>& body) {
  TSetupSocket socket;
  if (!socket.Open(host, port, ConnectTimeoutMs)) return false;
  bool result = false;
  try {
    result = body(socket);
  } catch (const std::exception&) {
    result = false;
  }
  socket.Close();
  return result;
}

}  // namespace

bool ParseIPv4(const std::string& text, TIPv4& ip) {
  ip = {};
  TIPv4 out{};
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    std::string piece = text.substr(start, end - start);
    if (piece.empty() || piece.size() > 3) return false;
    int v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
    start = end + 1;
  }
  ip = out;
  return true;
}

std::string IPv4ToText(const TIPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

int MaskHostBits(const TIPv4& mask) {
  int set = 0;
  for (std::uint8_t b : mask)
    for (int bit = 0; bit < 8; ++bit) set += (b >> bit) & 1;
  return 32 - set;
}

bool TEthernetConfiguration::SetField(const std::string& name, const std::string& value) {
  TIPv4* ip = nullptr;
  if (name == "IP") ip = &IP;
  else if (name == "Mask") ip = &Mask;
  else if (name == "Gateway") ip = &Gateway;
  else if (name == "DNS IP") ip = &DNS;
  else if (name == "Destination IP") ip = &DestinationIP;
  if (ip != nullptr) {
    ParseIPv4(value, *ip);  // anything but four numbers stores 0.0.0.0
    return true;
  }
  std::int32_t* number = nullptr;
  if (name == "Source Port") number = &LocalPort;
  else if (name == "Internal WEB port") number = &WebPort;
  else if (name == "Modbus Port") number = &ModbusPort;
  else if (name == "Destination Port") number = &DestinationPort;
  else if (name != "Mode") return false;
  std::int64_t v = 0;
  if (!ParseDecimal(value, v)) return false;
  if (number != nullptr) *number = static_cast<std::int32_t>(v);
  else Mode = static_cast<std::uint8_t>(v & 0xFF);
  return true;
}

int ParseEthernetMenuPage(const std::string& page, TEthernetConfiguration& config, std::string& mac) {
  std::string clean;
  clean.reserve(page.size());
  for (char c : page)
    if (c != '\0') clean += c;

  int count = 0;
  for (const std::string& line : SplitLines(clean)) {
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (value.size() >= 2 && value.front() == '(' && value.back() == ')')
        value = value.substr(1, value.size() - 2);
      if (config.SetField(name, value)) ++count;
    } else if (StartsWith(line, "IP addr")) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        std::size_t comma = i < 2 ? line.find(',', start) : std::string::npos;
        if (start > line.size()) {
          parts.emplace_back();
        } else if (comma == std::string::npos) {
          parts.push_back(Trim(line.substr(start)));
          start = line.size() + 1;
        } else {
          parts.push_back(Trim(line.substr(start, comma - start)));
          start = comma + 1;
        }
      }
      auto tail = [](const std::string& part) { return part.size() > 8 ? part.substr(8) : std::string(); };
      config.SetField("IP", tail(parts[0]));
      config.SetField("Gateway", parts[1] == "no gateway set" ? std::string("0.0.0.0") : tail(parts[1]));
      config.SetField("Mask", tail(parts[2]));
      count += 3;
    } else if (StartsWith(line, "MAC address ")) {
      std::string text = Trim(line.substr(12));
      mac.clear();
      if (text.size() == 12) {
        for (std::size_t i = 0; i < 12; i += 2) {
          if (i > 0) mac += '-';
          mac += text.substr(i, 2);
        }
      }
    }
  }
  return count;
}

void DrainSocket(TSetupSocket& socket, bool pause, std::string& text) {
  // The pauses end as soon as bytes arrive; a prompt at the end means the module
  // waits for us, so no further pause is made.
  if (pause) socket.WaitReadable(DrainPauseMs);
  while (socket.BytesWaiting() > 0) {
    std::string chunk;
    if (!socket.Receive(chunk)) throw ESetupDialogue("receive");
    text += chunk;
    if (EndsWithPrompt(text)) break;
    socket.WaitReadable(DrainPauseMs);
  }
}

bool ReadEthernetConfiguration(const std::string& host, TEthernetConfiguration& config, std::string& mac,
                               int waitMs, int port) {
  mac.clear();
  return RunDialogue(host, port, [&](TSetupSocket& s) {
    std::string page;
    Await(s, waitMs, page, GreetingDone);
    page += Drain(s, false);
    SendText(s, "\r\n");
    std::string menu;
    Await(s, waitMs, menu, PageDone);
    page += menu + Drain(s, false);
    SendText(s, "8\r\n");  // leave the menu without saving
    std::string bye;
    Await(s, 100, bye, LineDone);
    Drain(s, false);
    SendText(s, "\r\n");
    return ParseEthernetMenuPage(page, config, mac) == 10;
  });
}

// Sends one answer in one write and waits, at most waitMs, for the module's next
// question; what came meanwhile.
std::string Answer(TSetupSocket& socket, const std::string& text, int waitMs) {
  SendText(socket, text);
  std::string reply;
  Await(socket, waitMs, reply, NextPrompt);
  return reply;
}

bool WriteEthernetConfiguration(const std::string& host, const TEthernetConfiguration& config, int waitMs,
                                int port) {
  // The answers in the menu's order; `checked`: the module must have answered the one
  // before it.
  struct TStep {
    std::string Text;
    bool Checked;
  };
  const TStep steps[] = {
      {"0\r\n", false},  // server settings
      {AddressLines(config.IP), false},
      {config.Gateway != TIPv4{} ? "Y" + AddressLines(config.Gateway) : std::string("N"), true},
      {NumberLine(MaskHostBits(config.Mask)), true},
      {"N", true},  // keep the setup password
      {"1\r\n", false},  // channel settings
      {NumberLine(config.Mode), true},
      {NumberLine(config.LocalPort), true},
      {NumberLine(config.DestinationPort), false},
      {AddressLines(config.DestinationIP), true},
      {NumberLine(config.WebPort), true},
      {NumberLine(config.ModbusPort), true},
      {AddressLines(config.DNS), true},
  };
  return RunDialogue(host, port, [&](TSetupSocket& s) {
    std::string greeting;
    Await(s, waitMs, greeting, GreetingDone);
    Drain(s, false);
    std::string last = Answer(s, "\r\n", waitMs);  // the menu page
    bool result = true;
    for (const TStep& step : steps) {
      if (step.Checked && last.empty()) result = false;
      last = Answer(s, step.Text, waitMs);
    }
    if (last.empty()) result = false;
    SendText(s, "9\r\n");  // save and leave
    Drain(s, false);
    SendText(s, "\r\n");
    return result;
  });
}

bool ResetEthernetConfiguration(const std::string& host, int waitMs, int port) {
  return RunDialogue(host, port, [&](TSetupSocket& s) {
    std::string greeting;
    Await(s, waitMs, greeting, GreetingDone);
    Drain(s, false);
    SendText(s, "\r\n");
    std::string page;
    Await(s, waitMs, page, PageDone);
    Drain(s, false);
    bool result = true;
    std::string last = Answer(s, "7\r\n", waitMs);  // defaults
    SendText(s, "9\r\n");  // save and leave
    result = result && !last.empty();
    Drain(s, false);
    SendText(s, "\r\n");
    return result;
  });
}

}  // namespace tarvo::core
