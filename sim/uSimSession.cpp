/*
 * Collects received bytes in FBuffer, cuts complete requests off its front and hands each to the
 * module. Replies without a delay are joined into the return value of Feed; delayed ones are
 * scheduled and go out through FPeer. An incomplete request stays buffered for the next call.
 */
#include "sim/uSimSession.h"

#include "protocol/uKorvel97.h"
#include "sim/uSimRequest.h"

namespace {

constexpr std::size_t TextQuerySize = 5;  // "*B" + address + "?" + CR

}  // namespace

TSimSession::TSimSession(TSimModule& module) : FModule(module), FPeer(std::make_shared<TSimPeer>()) {
  FModule.Attach(FPeer);
}

TSimSession::~TSimSession() {
  FModule.Detach(FPeer);
  FPeer->Close();  // late replies still queued for this connection go nowhere
}

void TSimSession::SetHandlers(TOutput output, TDrop drop) {
  // Copied for Feed before the next line moves it away.
  FDrop = drop;
  FPeer->SetHandlers(std::move(output), std::move(drop));
}

std::string TSimSession::Feed(std::string_view bytes) {
  const std::uint64_t now = FModule.NowMs();
  // A remainder is kept at a pause of 1000 ms and dropped at 1001.
  if (!FBuffer.empty() && now - FLastByteMs > SimFrameGapMs) FBuffer.clear();
  FLastByteMs = now;
  FBuffer.append(bytes);

  std::string out;
  while (!FBuffer.empty()) {
    const std::size_t start = FBuffer.find(Korvel97Prefix);
    if (start == std::string::npos) {
      FBuffer.clear();
      break;
    }
    FBuffer.erase(0, start);
    if (FBuffer.size() < 2) break;

    TSimModule::TResponse response;
    if (FBuffer[1] == Korvel97Format) {
      const std::size_t size = PacketSize97(FBuffer);
      if (size == 0) break;  // the length field is not complete yet
      // A length no request can have is noise: look for the next start.
      if (size < Korvel97MinPacketSize || size > Korvel97MinPacketSize + SimMaxRequestData) {
        // Only the prefix byte goes, so a request starting within the noise is still found.
        FBuffer.erase(0, 1);
        continue;
      }
      if (size > FBuffer.size()) break;
      if (CheckPacket97(std::string_view(FBuffer).substr(0, size)) != Korvel97Ok) {
        FBuffer.erase(0, 1);
        continue;
      }
      const std::string packet = ExtractPacket97(FBuffer, true);
      response = FModule.HandlePacket(packet);
    } else if (FBuffer[1] == 'B') {
      if (FBuffer.size() < TextQuerySize) break;
      if (FBuffer[3] != '?' || FBuffer[4] != '\r') {
        FBuffer.erase(0, 1);
        continue;
      }
      const char address = FBuffer[2];
      FBuffer.erase(0, TextQuerySize);
      response = FModule.HandleTextQuery(address);
    } else {
      FBuffer.erase(0, 1);
      continue;
    }

    // Discards the requests behind this one; replies already in out are still returned.
    if (response.Drop) {
      FBuffer.clear();
      if (FDrop) FDrop();
      break;
    }
    if (response.Bytes.empty()) continue;
    if (response.DelayMs > 0) {
      // The task holds its own reference to the peer and none to the session, so it may run after
      // the session is gone.
      FModule.ScheduleIn(response.DelayMs, [peer = FPeer, bytes = std::move(response.Bytes)] { peer->Deliver(bytes); });
    } else {
      out += response.Bytes;
    }
  }
  return out;
}

TSimConnectionFactory SimSessionFactory(TSimModule& module) {
  return [&module]() -> std::unique_ptr<ISimConnection> { return std::make_unique<TSimSession>(module); };
}
