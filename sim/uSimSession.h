#pragma once
// One connection's byte stream to the simulated module: cuts requests out of the
// stream (binary packets and the text identity query), skips noise, and passes on the
// module's answers, late ones through the output handler.
//
// In-process use with a request/reply test link:
//   TSimModule module;                        // or TSimModule(config, {clock, false})
//   TSimSession session(module);
//   auto link = MakeRef<TTestLink>([&](const std::string& request) { return session.Feed(request); });
//   session.SetHandlers([&](const std::string& bytes) { link->Inject(bytes); },  // reports, late replies
//                       [] {});                                                     // drop fault
//   module.SetInput(3, true);                 // a report arrives when reporting is on
// Destroy the session before the module, and the link's users before the session.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/uSimConnection.h"
#include "sim/uSimModule.h"
#include "sim/uSimPeer.h"

// A partial request older than this is thrown away when new bytes arrive, as a
// module's receiver does after a pause on the line.
inline constexpr std::uint32_t SimFrameGapMs = 1000;

// Thread rules: Feed from one thread at a time; the output handler is called from the
// module's threads (spontaneous reports, late replies) and must not call back in.
class TSimSession final : public ISimConnection {
 public:
  explicit TSimSession(TSimModule& module);
  ~TSimSession() override;
  TSimSession(const TSimSession&) = delete;
  TSimSession& operator=(const TSimSession&) = delete;

  // Received bytes; the replies that are due at once.
  std::string Feed(std::string_view bytes) override;
  void SetHandlers(TOutput output, TDrop drop) override;

  // Bytes kept for an incomplete request.
  std::size_t Buffered() const { return FBuffer.size(); }

 private:
  TSimModule& FModule;
  std::shared_ptr<TSimPeer> FPeer;
  TDrop FDrop;
  std::string FBuffer;
  std::uint64_t FLastByteMs = 0;
};

// A factory for links: every connection gets its own session on the module.
TSimConnectionFactory SimSessionFactory(TSimModule& module);
