#pragma once
// What a link serves on one connection: bytes in, bytes out, plus bytes and hang-ups
// the connection produces on its own. The module's byte stream (TSimSession) and the
// text control channel implement it; links (TCP, pseudo-terminal) only move bytes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Thread rules: Feed from the link's one reading thread; the handlers may be called
// from other threads and must not call back into the connection.
class ISimConnection {
 public:
  using TOutput = std::function<void(const std::string& bytes)>;
  using TDrop = std::function<void()>;

  virtual ~ISimConnection() = default;
  // Received bytes; the result is written back at once.
  virtual std::string Feed(std::string_view bytes) = 0;
  // output: bytes to send later; drop: close this connection. Set before the first Feed.
  virtual void SetHandlers(TOutput output, TDrop drop) = 0;
};

using TSimConnectionFactory = std::function<std::unique_ptr<ISimConnection>()>;
