#pragma once
// A plain blocking IPv4 TCP client for the Ethernet module's setup menu: connect with a
// time-out, send everything, ask how much has arrived and read it. Built on the
// socket functions of the TCP transport. Nagle's algorithm is off: a dialogue's answers
// are few and small, and each must reach the module at once.
//
// Thread rules: one thread at a time; each dialogue owns its socket.

#include <string>

namespace tarvo::core {

class TSetupSocket {
 public:
  TSetupSocket() = default;
  ~TSetupSocket();
  TSetupSocket(const TSetupSocket&) = delete;
  TSetupSocket& operator=(const TSetupSocket&) = delete;

  // Host is a numeric IPv4 address, as for the module's data port. False when no
  // connection was made within `timeoutMs`.
  bool Open(const std::string& host, int port, int timeoutMs);
  bool IsActive() const { return FSocket >= 0; }
  void Close();

  // True when every byte was handed to the socket.
  bool Send(const std::string& data);
  // Bytes that can be read without blocking; 0 when closed or on error.
  int BytesWaiting() const;
  // Reads what is waiting (never blocks); false on a socket error.
  bool Receive(std::string& data);
  // Waits at most timeoutMs until something can be read (or the peer has closed);
  // false when the time ran out or the socket is closed.
  bool WaitReadable(int timeoutMs) const;

 private:
  int FSocket = -1;
};

}  // namespace tarvo::core
