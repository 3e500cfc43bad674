// The communication log's capture, packet splitting and filter.
#include "app/uCiLogModel.h"

#include "comm/uci_ICommunicationInterface.h"
#include "foundation/uiNodedInterface.h"
#include "protocol/uKorvel97.h"

namespace tarvo::app {

namespace {

// The identifier text the filter compares (the link's noded identity).
std::string LinkId(tarvo::comm::ICommunicationInterface* link) {
  // A link that does not implement the noded interface gets an empty identifier, which Append
  // accepts only while the filter is empty too.
  auto* noded = dynamic_cast<INodedInterface*>(link);
  return noded != nullptr ? noded->GetGUIDString() : std::string();
}

}  // namespace

// Blue sits in the high byte, so 0xFF0000 is blue and 0x0000FF is red. A value outside the enum
// gives black.
std::uint32_t CiLineColour(TCiLineKind kind) {
  switch (kind) {
    case TCiLineKind::Sent: return 0x008000;
    case TCiLineKind::ReceivedOk: return 0xFF0000;
    case TCiLineKind::ReceivedError: return 0x0000FF;
    case TCiLineKind::Unframed: return 0xFF00FF;
  }
  return 0;
}

std::string HexLine(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  // The bytes are read as unsigned because a negative char would index before the digit table.
  // 0x2A splits into 2 and 10, which gives "2A".
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TCiLogModel::TCiLogModel(bool installSpy, TNow now) : FState(std::make_shared<TState>()) {
  FState->Now = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  if (installSpy) {
    // The callback holds its own share of the state and calls Append on it directly, so a call
    // that outlives the model still finds a live lock and queue.
    std::shared_ptr<TState> keep = FState;
    tarvo::comm::SetCommunicationDataSpy(tarvo::comm::TCIDataSpyHook::Callback(
        this, [keep](tarvo::comm::ICommunicationInterface* link, const std::string& data, std::uint8_t direction) {
          if (link != nullptr && !data.empty()) keep->Append(LinkId(link), data, direction);
        }));
    FSpyInstalled = true;
  }
}

TCiLogModel::~TCiLogModel() {
  // The spy is removed before the state is closed. A callback already under way may still reach
  // Append, which refuses its data once Capturing is false.
  if (FSpyInstalled) tarvo::comm::SetCommunicationDataSpy({});
  std::lock_guard<std::mutex> guard(FState->FLock);
  FState->FFilter = "NoGuid";
  FState->Capturing = false;
}

void TCiLogModel::SetCapturing(bool capturing) {
  std::lock_guard<std::mutex> guard(FState->FLock);
  FState->Capturing = capturing;
}

void TCiLogModel::SetFilter(const std::string& linkId) {
  std::lock_guard<std::mutex> guard(FState->FLock);
  FState->FFilter = linkId;
}

void TCiLogModel::SetDisabledInst(const std::string& text) { FDisabledInst = text; }
void TCiLogModel::SetPaused(bool paused) { FPaused = paused; }
bool TCiLogModel::Paused() const { return FPaused; }

void TCiLogModel::Capture(tarvo::comm::ICommunicationInterface* link, const std::string& data,
                          std::uint8_t direction) {
  if (link == nullptr || data.empty()) return;
  CaptureFrom(LinkId(link), data, direction);
}

void TCiLogModel::CaptureFrom(const std::string& linkId, const std::string& data, std::uint8_t direction) {
  if (!data.empty()) FState->Append(linkId, data, direction);
}

void TCiLogModel::TState::Append(const std::string& linkId, const std::string& data, std::uint8_t direction) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!Capturing || (!FFilter.empty() && FFilter != linkId)) return;
  if (FPending.size() >= MaxPending) FPending.erase(FPending.begin());
  FPending.push_back({data, Now(), direction});
}

void TCiLogModel::ShowPackets(std::string& buffer, bool received, TLogTime time, std::vector<TCiLogLine>& out) {
  for (;;) {
    std::string packet = ExtractPacket97(buffer, true);
    if (packet.empty()) return;
    if (CheckPacket97(packet) != Korvel97Ok) continue;
    // Reading byte 6 relies on the check above having accepted the packet. The disabled codes are
    // searched as plain text in upper case: "2a" does not hide 2A, and the initial text "Disabled
    // Inst" hides nothing. FSkipNext outlives this call, so an answer that arrives in a later
    // Drain is still dropped.
    const std::string code = HexLine(packet.substr(6, 1));
    if (FDisabledInst.find(code) != std::string::npos) {
      FSkipNext = true;
      continue;
    }
    if (FSkipNext) {  // the answer to a hidden request
      FSkipNext = false;
      continue;
    }
    const TCiLineKind kind = !received ? TCiLineKind::Sent
                             : static_cast<unsigned char>(packet[6]) == 0 ? TCiLineKind::ReceivedOk
                                                                           : TCiLineKind::ReceivedError;
    out.push_back({time, HexLine(packet), kind});
  }
}

std::vector<TCiLogLine> TCiLogModel::Drain() {
  std::vector<TCiLogLine> lines;
  if (FPaused) return lines;
  std::lock_guard<std::mutex> guard(FState->FLock);
  for (TLogStruct& rec : FState->FPending) {
    if (rec.FDirection == CiLogReceived) {
      // FReceived lives on between records and between Drain calls, so a packet that arrives in
      // two pieces is joined here and shown with the time of the later piece.
      FReceived += rec.FData;
      ShowPackets(FReceived, true, rec.FTime, lines);
      if (FReceived.size() > MaxUnframed) {
        lines.push_back({rec.FTime, HexLine(FReceived), TCiLineKind::Unframed});
        FReceived.clear();
      }
    } else if (rec.FDirection == CiLogSent && !rec.FData.empty()) {
      // A sent record closes the reception before it: received bytes still without a packet are
      // shown ahead of the request and are not joined to its answer.
      if (!FReceived.empty()) {
        lines.push_back({rec.FTime, HexLine(FReceived), TCiLineKind::Unframed});
        FReceived.clear();
      }
      // Each sent record is split by itself; bytes left over in it go away with the queue below.
      ShowPackets(rec.FData, false, rec.FTime, lines);
    }
  }
  FState->FPending.clear();
  return lines;
}

void TCiLogModel::Clear() {
  std::lock_guard<std::mutex> guard(FState->FLock);
  auto& pending = FState->FPending;
  // Finds where the unbroken run of received records at the queue's end begins. With received,
  // sent, received, received the result is 2, and only the last two records are kept.
  std::size_t first = pending.size();
  while (first > 0 && pending[first - 1].FDirection == CiLogReceived) --first;
  std::string tail;
  for (std::size_t i = first; i < pending.size(); ++i) tail += pending[i].FData;
  // When the whole queue is received data, it continues what FReceived already holds. Otherwise
  // another record stood in between, so the older remainder is replaced by the tail.
  if (first == 0) FReceived += tail;
  else FReceived = tail;
  pending.clear();
  // The kept bytes are no longer in the queue, and Drain looks at FReceived only when it meets a
  // record. This empty received record makes the next Drain cut out a packet that is already
  // complete.
  pending.push_back({std::string(), FState->Now(), CiLogReceived});
}

}  // namespace tarvo::app
