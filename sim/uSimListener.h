#pragma once
// A place where the simulator can be reached: a TCP port, a pseudo-terminal. Each one
// serves connections made by a TSimConnectionFactory, so another listener (another
// port with another protocol) is one more object of the same kind.

#include <string>

// Thread rules: Start and Stop from one controlling thread; Describe from any thread.
class ISimListener {
 public:
  virtual ~ISimListener() = default;
  // False with a reason when the place cannot be opened.
  virtual bool Start(std::string& error) = 0;
  // Closes the place and every connection; waits for their threads.
  virtual void Stop() = 0;
  // "name=where", e.g. "tcp=127.0.0.1:10001" or "pty=/dev/pts/4".
  virtual std::string Describe() const = 0;
};
