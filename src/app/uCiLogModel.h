#pragma once
// What the communication log window ("CI Log") shows, without the window: Korvel
// packets that pass through the links, captured from the process-wide data spy,
// cut into packets and classified for their colours, with the "Disabled Inst" filter
// that also hides the answer to a hidden request.
//
// Usage (a window or the headless trace):
//   TCiLogModel log;             // installs the data spy
//   log.SetCapturing(true);      // the window is visible
//   every 250 ms: for (auto& line : log.Drain()) draw(FormatLogStamp(line.Time) + line.Text, line.Kind);
//
// Thread rules: Capture (the data spy) from any thread; the rest on the window's thread.
// Captures and the drawing step meet under one lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/uLogStamp.h"

namespace tarvo::comm {
class ICommunicationInterface;
}

namespace tarvo::app {

// The colours of the lines: green, blue, red, magenta.
enum class TCiLineKind { Sent, ReceivedOk, ReceivedError, Unframed };

// 0x00BBGGRR colour of a line kind.
std::uint32_t CiLineColour(TCiLineKind kind);

struct TCiLogLine {
  TLogTime Time;
  std::string Text;  // bytes as two-digit upper-case hex separated by blanks
  TCiLineKind Kind = TCiLineKind::Sent;
  bool operator==(const TCiLogLine&) const = default;
};

inline constexpr std::uint8_t CiLogSent = 1;
inline constexpr std::uint8_t CiLogReceived = 2;

// Bytes as "2A 61 00 ..." (upper-case hex, blanks between).
std::string HexLine(const std::string& bytes);

// Thread rules: see the file comment.
class TCiLogModel {
 public:
  using TNow = std::function<TLogTime()>;

  // installSpy: become the process-wide data spy (the program's one log model does;
  // tests feed Capture directly).
  explicit TCiLogModel(bool installSpy = true, TNow now = {});
  ~TCiLogModel();
  TCiLogModel(const TCiLogModel&) = delete;
  TCiLogModel& operator=(const TCiLogModel&) = delete;

  // Captures only while capturing (the window is visible).
  void SetCapturing(bool capturing);
  // The link identifier to show (ShowFor); empty: every link.
  void SetFilter(const std::string& linkId);
  // The "Disabled Inst" edit's text: hex codes of instructions to hide.
  void SetDisabledInst(const std::string& text);
  // Paused: Drain shows nothing; captures keep collecting.
  void SetPaused(bool paused);
  bool Paused() const;

  // The data spy: one piece of traffic of a link (direction 1 sent, 2 received).
  void Capture(tarvo::comm::ICommunicationInterface* link, const std::string& data, std::uint8_t direction);
  // The same for a link known by its identifier.
  void CaptureFrom(const std::string& linkId, const std::string& data, std::uint8_t direction);

  // The timer's step: the new lines, in capture order.
  std::vector<TCiLogLine> Drain();
  // The Clear button: the view is emptied by the caller; received bytes still pending
  // at the end stay so that a packet cut by the Clear is shown whole later.
  void Clear();

  // Pending records are capped so a paused log cannot grow without end; the oldest go.
  static constexpr std::size_t MaxPending = 100000;
  // Received bytes that never form a packet are shown (magenta) once they exceed this.
  static constexpr std::size_t MaxUnframed = 70000;

 private:
  struct TLogStruct {
    std::string FData;
    TLogTime FTime;
    std::uint8_t FDirection = 0;
  };
  // Shared with the installed spy, so a capture running while the model goes away
  // touches nothing freed.
  struct TState {
    std::mutex FLock;
    bool Capturing = false;
    std::string FFilter;
    std::vector<TLogStruct> FPending;
    TNow Now;
    void Append(const std::string& linkId, const std::string& data, std::uint8_t direction);
  };
  void ShowPackets(std::string& buffer, bool received, TLogTime time, std::vector<TCiLogLine>& out);

  std::shared_ptr<TState> FState;
  bool FSpyInstalled = false;
  bool FPaused = false;
  std::string FDisabledInst = "Disabled Inst";
  std::string FReceived;
  bool FSkipNext = false;
};

}  // namespace tarvo::app
