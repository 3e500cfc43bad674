/*
 * Serves a text setup dialogue over TCP, with one session per connection and a single thread
 * polling them all. Each session edits its own copy of the settings, and its state decides both
 * the question asked and how the next input is read. Run passes received bytes to the session's
 * Feed and sends back the text it returns. A save marks the session, and Run then copies its
 * settings to the shared store, which FMutex guards against calls from other threads.
 */
#include "sim/uSimSetupMenu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t MaxLine = 64;  // longer typed lines are cut

// Pads to three digits, so 5 is shown as 005.
std::string Octet3(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(v));
  return buf;
}

// Text of blanks only becomes empty, which the dialogue treats as a plain Enter.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Takes digits only, so a sign or an inner blank fails, and leaves value untouched on failure. The
// length is checked first, so that a long input cannot overflow a 64-bit sum. With limit 255,
// "255" and "007" pass and "256" fails.
bool ParseNumber(const std::string& text, long limit, long& value) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  value = v;
  return true;
}

// send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE, which by default ends the process; on an error the rest of the text
// is given up.
void SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

TSimIPv4 TSimEthernetSettings::Mask() const {
  // The setting counts host bits, not network bits: 8 gives 0xFFFFFF00, which is 255.255.255.0. 32
  // is handled apart because shifting a 32-bit value by 32 is undefined.
  int bits = MaskHostBits < 0 ? 0 : (MaskHostBits > 32 ? 32 : MaskHostBits);
  std::uint32_t m = bits >= 32 ? 0u : (0xFFFFFFFFu << bits);
  return {static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16),
          static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
}

std::string SimIPv4Text(const TSimIPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// ---- session ----------------------------------------------------------------------

TSimSetupSession::TSimSetupSession(const TSimEthernetSettings& stored, const TSimEthernetSettings& defaults)
    : FWork(stored), FDefaults(defaults) {}

std::string TSimSetupSession::Greeting() const {
  return "MAC address " + FWork.Mac + "\r\nSoftware version 1.0 (simulated module)\r\n\r\n"
         "Press Enter for Setup Mode \r\n";
}

std::string TSimSetupSession::Page(const TSimEthernetSettings& s) {
  // An address of all zeros stands for no gateway, here as in the prompts.
  std::string gateway = s.Gateway == TSimIPv4{} ? std::string("no gateway set")
                                                 : "gateway " + SimIPv4Text(s.Gateway);
  std::string p;
  p += "\r\n*** Tarvo Ethernet module setup\r\n";
  p += "MAC address " + s.Mac + "\r\n";
  p += "\r\n*** basic parameters\r\n";
  p += "IP addr " + SimIPv4Text(s.IP) + ", " + gateway + ", netmask " + SimIPv4Text(s.Mask()) + "\r\n";
  p += "DNS IP            : " + SimIPv4Text(s.DNS) + "\r\n";
  p += "Internal WEB port : " + std::to_string(s.WebPort) + "\r\n";
  p += "Modbus Port       : (" + std::to_string(s.ModbusPort) + ")\r\n";
  p += "\r\n*** Channel 1\r\n";
  p += "Mode              : " + std::to_string(s.Mode) + "\r\n";
  p += "Source Port       : " + std::to_string(s.LocalPort) + "\r\n";
  p += "Destination IP    : " + SimIPv4Text(s.DestinationIP) + "\r\n";
  p += "Destination Port  : " + std::to_string(s.DestinationPort) + "\r\n";
  p += "\r\nChange Setup:\r\n";
  p += "  0 Server\r\n  1 Channel 1\r\n  7 Defaults\r\n  8 Exit without save\r\n  9 Save and exit\r\n";
  p += "Your choice ? ";
  return p;
}

std::string TSimSetupSession::Prompt() const {
  auto octets = [this](const char* title, const TSimIPv4& ip) {
    std::string v = "(" + Octet3(ip[static_cast<std::size_t>(FOctet)]) + ") ";
    return FOctet == 0 ? std::string(title) + v : "." + v;
  };
  switch (FState) {
    case TState::IP: return octets("IP Address : ", FWork.IP);
    case TState::GatewayAsk:
      return std::string("Set Gateway IP Address (") + (FWork.Gateway == TSimIPv4{} ? "N" : "Y") + ") ? ";
    case TState::Gateway: return octets("Gateway IP addr ", FWork.Gateway);
    case TState::MaskBits: return "Netmask: Number of Bits for Host Part (" + std::to_string(FWork.MaskHostBits) + ") ";
    case TState::PasswordAsk: return "Change telnet config password (N) ? ";
    case TState::Password: return "Enter new Password : ";
    case TState::Mode: return "Mode (" + std::to_string(FWork.Mode) + ") ? ";
    case TState::LocalPort: return "Port No (" + std::to_string(FWork.LocalPort) + ") ? ";
    case TState::DestinationPort: return "Remote Port (" + std::to_string(FWork.DestinationPort) + ") ? ";
    case TState::DestinationIP: return octets("Remote IP Address : ", FWork.DestinationIP);
    case TState::WebPort: return "Internal WEB port (" + std::to_string(FWork.WebPort) + ") ? ";
    case TState::ModbusPort: return "Modbus Port (" + std::to_string(FWork.ModbusPort) + ") ? ";
    case TState::DNS: return octets("DNS Server IP : ", FWork.DNS);
    default: return {};
  }
}

// FOctet is reset before Prompt reads it, or an address step would start at a later number. OnLine
// sets Done directly instead, so no page or prompt follows the closing message.
void TSimSetupSession::Enter(TState state, std::string& out) {
  FState = state;
  FOctet = 0;
  if (state == TState::Menu) out += "\r\n" + Page(FWork);
  else out += "\r\n" + Prompt();
}

// Handles one of the four numbers of an address. An empty line keeps the present number and moves
// on; a bad one leaves FOctet as it is. Each number goes into ip at once, so the next prompts
// already work on the changed address.
void TSimSetupSession::OctetLine(const std::string& line, TSimIPv4& ip, TState next, std::string& out) {
  long v = 0;
  if (!line.empty()) {
    if (!ParseNumber(line, 255, v)) {
      out += Prompt();  // ask for the same number again
      return;
    }
    ip[static_cast<std::size_t>(FOctet)] = static_cast<std::uint8_t>(v);
  }
  if (++FOctet < 4) out += Prompt();
  else Enter(next, out);
}

// An empty line keeps the value and goes on to the next state; a number that is malformed or above
// limit repeats the question.
void TSimSetupSession::NumberLine(const std::string& line, int& value, int limit, TState next, std::string& out) {
  long v = 0;
  if (!line.empty()) {
    if (!ParseNumber(line, limit, v)) {
      out += "\r\n" + Prompt();
      return;
    }
    value = static_cast<int>(v);
  }
  Enter(next, out);
}

// No to the gateway question clears the address, while yes keeps it as the starting point for the
// four number prompts. No to the password question returns to the menu with the password
// unchanged.
void TSimSetupSession::OnYesNo(bool yes, std::string& out) {
  if (FState == TState::GatewayAsk) {
    if (yes) {
      Enter(TState::Gateway, out);
    } else {
      FWork.Gateway = {};
      Enter(TState::MaskBits, out);
    }
  } else if (FState == TState::PasswordAsk) {
    Enter(yes ? TState::Password : TState::Menu, out);
  }
}

// Choice 0 leads through address, gateway, netmask and password, choice 1 through mode, ports,
// remote address and DNS; both end at the menu. Until choice 9, changes live only in FWork.
void TSimSetupSession::OnLine(const std::string& raw, std::string& out) {
  std::string line = Trim(raw);
  switch (FState) {
    case TState::Greeting: Enter(TState::Menu, out); break;
    case TState::Menu:
      if (line.empty()) out += "\r\n" + Page(FWork);
      else if (line == "0") Enter(TState::IP, out);
      else if (line == "1") Enter(TState::Mode, out);
      else if (line == "7") {
        // Defaults replace everything but the MAC address, and only in the working copy.
        std::string mac = FWork.Mac;
        FWork = FDefaults;
        FWork.Mac = mac;
        out += "\r\nDefaults loaded.\r\n";
        Enter(TState::Menu, out);
      } else if (line == "8") {
        out += "\r\nExiting without save !\r\n";
        FState = TState::Done;
      } else if (line == "9") {
        out += "\r\nParameters stored ...\r\n";
        // Only a mark: Run checks it once Feed has returned and does the storing.
        FSaved = true;
        FState = TState::Done;
      } else {
        out += "\r\nYour choice ? ";
      }
      break;
    case TState::IP: OctetLine(line, FWork.IP, TState::GatewayAsk, out); break;
    case TState::Gateway: OctetLine(line, FWork.Gateway, TState::MaskBits, out); break;
    case TState::MaskBits: NumberLine(line, FWork.MaskHostBits, 32, TState::PasswordAsk, out); break;
    case TState::Password:
      // Unlike the number steps, an empty line here does not keep the old value but sets an empty
      // password.
      FWork.Password = line;
      Enter(TState::Menu, out);
      break;
    case TState::Mode: NumberLine(line, FWork.Mode, 255, TState::LocalPort, out); break;
    case TState::LocalPort: NumberLine(line, FWork.LocalPort, 65535, TState::DestinationPort, out); break;
    case TState::DestinationPort: NumberLine(line, FWork.DestinationPort, 65535, TState::DestinationIP, out); break;
    case TState::DestinationIP: OctetLine(line, FWork.DestinationIP, TState::WebPort, out); break;
    case TState::WebPort: NumberLine(line, FWork.WebPort, 65535, TState::ModbusPort, out); break;
    case TState::ModbusPort: NumberLine(line, FWork.ModbusPort, 65535, TState::DNS, out); break;
    case TState::DNS: OctetLine(line, FWork.DNS, TState::Menu, out); break;
    default: break;
  }
}

// Works character by character because input may arrive split or joined at any point; FLine,
// FAfterCr and FSwallowEol carry the state over to the next call.
std::string TSimSetupSession::Feed(const std::string& input) {
  std::string out;
  for (char c : input) {
    if (c == '\0') continue;  // telnet sends CR NUL
    // CR LF counts as one Enter, even when the two characters come in separate calls.
    if (c == '\n' && FAfterCr) {
      FAfterCr = false;
      continue;
    }
    FAfterCr = c == '\r';
    bool eol = c == '\r' || c == '\n';
    // For "Y" CR LF, the Y answers at once, the CR is swallowed here and the LF is skipped above.
    // Another character just clears the flag and is used: "Y10" and Enter at the gateway question
    // makes 10 the first number.
    if (FSwallowEol) {
      FSwallowEol = false;
      if (eol) continue;  // the Enter typed after a Y/N answer
    }
    if (FState == TState::Done) continue;
    if (TakesYesNo()) {
      if (eol) {
        // A plain Enter takes the default shown in the prompt: yes only if a gateway is set, and
        // no at the password question, where the first comparison is false.
        OnYesNo(FState == TState::GatewayAsk && FWork.Gateway != TSimIPv4{}, out);
      } else {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (u == 'Y' || u == 'N') {
          FSwallowEol = true;
          OnYesNo(u == 'Y', out);
        }
      }
      continue;
    }
    if (eol) {
      std::string line;
      // Empties FLine for the next line while handing over this one.
      line.swap(FLine);
      OnLine(line, out);
    } else if (FLine.size() < MaxLine) {
      FLine += c;
    }
  }
  return out;
}

// ---- server -----------------------------------------------------------------------

TSimSetupMenu::TSimSetupMenu(const TSimEthernetSettings& initial) : FStored(initial), FDefaults(initial) {}

TSimSetupMenu::~TSimSetupMenu() { Stop(); }

bool TSimSetupMenu::Start(const std::string& host, int port) {
  if (Running()) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes only a numeric IPv4 address; a host name makes Start fail.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 8) != 0 ||
      ::pipe2(FWake, O_CLOEXEC) != 0) {
    ::close(s);
    return false;
  }
  // With port 0 the system picks a free port, so the real one is read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  FPort = ntohs(sa.sin_port);
  FListen = s;
  // Started last, since Run reads FListen and FWake without a lock.
  FThread = std::thread([this] { Run(); });
  return true;
}

// The byte in the pipe ends Run's poll, which has no timeout. The descriptors are closed only
// after the join, because Run uses them until then. Without a running thread the call does
// nothing.
void TSimSetupMenu::Stop() {
  if (!FThread.joinable()) return;
  char b = 1;
  (void)!::write(FWake[1], &b, 1);
  FThread.join();
  ::close(FListen);
  ::close(FWake[0]);
  ::close(FWake[1]);
  FListen = FWake[0] = FWake[1] = -1;
}

TSimEthernetSettings TSimSetupMenu::GetSettings() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FStored;
}

// Sessions already open keep the copy they began with, and FDefaults is unchanged, so choice 7
// still loads the initial settings.
void TSimSetupMenu::SetSettings(const TSimEthernetSettings& settings) {
  std::lock_guard<std::mutex> g(FMutex);
  FStored = settings;
}

int TSimSetupMenu::SaveCount() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FSaves;
}

void TSimSetupMenu::Run() {
  struct TConn {
    int Fd;
    std::unique_ptr<TSimSetupSession> Session;
    // Saved stays true once set; without this flag, later input on the same connection would store
    // and count again.
    bool Committed;
  };
  std::vector<TConn> conns;
  for (;;) {
    std::vector<pollfd> fds;
    // The pipe and the listening socket take slots 0 and 1, so connection i is found at fds[i +
    // 2]. The list is rebuilt each round because connections come and go.
    fds.push_back({FWake[0], POLLIN, 0});
    fds.push_back({FListen, POLLIN, 0});
    for (const TConn& c : conns) fds.push_back({c.Fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // Walk backwards so closing a connection does not disturb the indexes.
    for (std::size_t i = conns.size(); i-- > 0;) {
      short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      TConn& c = conns[i];
      char buf[4096];
      // Returns data, 0 at the end of the stream, or an error. EINTR and EAGAIN leave the
      // connection for the next round; other errors and the end close and remove it.
      ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
      if (n > 0) {
        std::string out = c.Session->Feed(std::string(buf, static_cast<std::size_t>(n)));
        if (c.Session->Saved() && !c.Committed) {
          // Held only for the store and the count, so a slow client in SendAll does not block
          // GetSettings.
          std::lock_guard<std::mutex> g(FMutex);
          FStored = c.Session->Working();
          ++FSaves;
          c.Committed = true;
        }
        if (!out.empty()) SendAll(c.Fd, out);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(c.Fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Accept after the sessions' input: a save typed just before a new connection
    // is made must be what the new session shows.
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::unique_ptr<TSimSetupSession> session;
        {
          std::lock_guard<std::mutex> g(FMutex);
          session = std::make_unique<TSimSetupSession>(FStored, FDefaults);
        }
        SendAll(fd, session->Greeting());
        // Joins conns after the walk above, which needs a slot in fds for every entry.
        conns.push_back({fd, std::move(session), false});
      }
    }
  }
  // Only the connections are closed here; Stop closes the listening socket and the pipe.
  for (TConn& c : conns) ::close(c.Fd);
}

