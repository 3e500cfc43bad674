#pragma once
// The simulated Ethernet module's text setup menu (TCP port 9999 of the module).
//
// TSimSetupSession is the pure dialogue: bytes typed in, text to show out. It keeps a
// working copy of the settings; choice 9 stores it, 8 drops it, 7 loads the defaults.
// TSimSetupMenu serves sessions on a listening socket, one poll() thread for all of
// them, and holds the stored settings so that the next session shows what was saved.
//
// Thread rules: TSimSetupSession is single-threaded. TSimSetupMenu's public operations
// are safe from any thread; the settings are guarded by one mutex.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using TSimIPv4 = std::array<std::uint8_t, 4>;

struct TSimEthernetSettings {
  TSimIPv4 IP{192, 168, 1, 254};
  TSimIPv4 Gateway{192, 168, 1, 1};  // 0.0.0.0: no gateway
  int MaskHostBits = 8;               // 255.255.255.0
  TSimIPv4 DNS{0, 0, 0, 0};
  int WebPort = 80;
  int ModbusPort = 502;
  int Mode = 0;
  int LocalPort = 10001;
  TSimIPv4 DestinationIP{0, 0, 0, 0};
  int DestinationPort = 0;
  std::string Mac = "00204A8B1C2D";  // twelve hexadecimal digits
  std::string Password;

  bool operator==(const TSimEthernetSettings&) const = default;
  TSimIPv4 Mask() const;
};

std::string SimIPv4Text(const TSimIPv4& ip);

class TSimSetupSession {
 public:
  // `defaults` is what choice 7 loads (the MAC is always kept).
  TSimSetupSession(const TSimEthernetSettings& stored, const TSimEthernetSettings& defaults);

  // What the module shows right after the connection is made.
  std::string Greeting() const;
  // Feeds typed bytes; returns the text the module answers with.
  std::string Feed(const std::string& input);

  // Set once choice 9 was made; the settings to store.
  bool Saved() const { return FSaved; }
  bool Finished() const { return FState == TState::Done; }
  const TSimEthernetSettings& Working() const { return FWork; }

  // The settings page with the choices and the prompt (what Enter shows).
  static std::string Page(const TSimEthernetSettings& s);

 private:
  enum class TState {
    Greeting, Menu,
    IP, GatewayAsk, Gateway, MaskBits, PasswordAsk, Password,
    Mode, LocalPort, DestinationPort, DestinationIP, WebPort, ModbusPort, DNS,
    Done,
  };
  bool TakesYesNo() const { return FState == TState::GatewayAsk || FState == TState::PasswordAsk; }
  void OnLine(const std::string& line, std::string& out);
  void OnYesNo(bool yes, std::string& out);
  std::string Prompt() const;
  void OctetLine(const std::string& line, TSimIPv4& ip, TState next, std::string& out);
  void NumberLine(const std::string& line, int& value, int limit, TState next, std::string& out);
  void Enter(TState state, std::string& out);

  TSimEthernetSettings FWork;
  TSimEthernetSettings FDefaults;
  TState FState = TState::Greeting;
  int FOctet = 0;
  std::string FLine;
  bool FAfterCr = false;
  bool FSwallowEol = false;
  bool FSaved = false;
};

class TSimSetupMenu {
 public:
  explicit TSimSetupMenu(const TSimEthernetSettings& initial = TSimEthernetSettings());
  ~TSimSetupMenu();
  TSimSetupMenu(const TSimSetupMenu&) = delete;
  TSimSetupMenu& operator=(const TSimSetupMenu&) = delete;

  // Binds host:port and starts serving; listening when it returns true. Port 0 picks
  // a free port (see Port()).
  bool Start(const std::string& host, int port = 9999);
  void Stop();
  bool Running() const { return FThread.joinable(); }
  int Port() const { return FPort; }

  TSimEthernetSettings GetSettings() const;
  void SetSettings(const TSimEthernetSettings& settings);
  // Number of sessions that ended with a save (choice 9).
  int SaveCount() const;

 private:
  void Run();

  mutable std::mutex FMutex;
  TSimEthernetSettings FStored;
  TSimEthernetSettings FDefaults;
  int FSaves = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  int FPort = 0;
  std::thread FThread;
};

