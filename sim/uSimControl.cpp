/*
 * Turns one line of text into one action on the simulated module and a text reply. Execute splits
 * the line into words, picks a branch by command and word count, checks the arguments and then
 * calls the module. The terminal reader and the control connections share one TSimControl, while
 * each connection keeps its own unfinished line. Failed checks return early with an "error:" line,
 * so callers need no error path of their own. The module and the TSimControl are held by reference
 * and must outlive whatever uses them.
 */
#include "sim/uSimControl.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "sim/uSimText.h"

namespace {

// Bytes past this length are dropped until the newline, so a peer that never ends its line cannot
// grow the buffer.
constexpr std::size_t MaxLineSize = 1024;

// Without text the reply is a bare "ok" with no trailing space.
std::string Ok(const std::string& what = {}) { return what.empty() ? "ok\n" : "ok " + what + "\n"; }
std::string Error(const std::string& what) { return "error: " + what + "\n"; }

// Leaves state untouched when the word is not recognised, so the caller must test the result
// first.
bool ParseState(const std::string& word, bool& state) {
  if (word == "1" || word == "on") {
    state = true;
    return true;
  }
  if (word == "0" || word == "off") {
    state = false;
    return true;
  }
  return false;
}

// The cast through unsigned char matters where char is signed: byte FA would otherwise widen to
// FFFFFFFA and be cut to "FFF" by the four-byte buffer.
std::string Hex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += b;
  }
  return out;
}

// The sign is printed separately because integer division loses it for small values: -5 / 10 is 0,
// yet -5 must read "-0.5". In the same way -123 gives "-12.3".
std::string TenthsText(int tenths) {
  char b[16];
  std::snprintf(b, sizeof b, "%s%d.%d", tenths < 0 ? "-" : "", std::abs(tenths) / 10, std::abs(tenths) % 10);
  return b;
}

// A unit code other than Fahrenheit or Kelvin is shown as Celsius.
const char* UnitText(std::uint8_t unit) {
  switch (unit) {
    case SimUnitFahrenheit: return "F";
    case SimUnitKelvin: return "K";
    default: return "C";
  }
}

// The temperature is printed from TenthsC without conversion, whatever units= says. A thermometer
// that is not present reads "none" even when its fault flag is set. The firmware minor number is
// padded to two digits, so 2 and 5 give "2.05". The text ends in a newline because the caller
// appends its "ok" line directly.
std::string Status(const TSimModel& m, const TSimFaults& f) {
  std::string counters;
  for (std::uint32_t c : m.Counters) counters += (counters.empty() ? "" : " ") + std::to_string(c);
  char fw[16];
  std::snprintf(fw, sizeof fw, "%d.%02d", m.Config.FirmwareMajor, m.Config.FirmwareMinor);
  std::string thermometer = !m.Thermometer.Present ? "none" : m.Thermometer.Fault ? "failing" : "ok";
  return "ident=" + m.IdentificationText() + "\n" + "address=" + std::to_string(m.Address) +
         " baud-index=" + std::to_string(m.BaudIndex) + " protocol=" + std::to_string(m.Protocol) +
         " firmware=" + fw + "\n" + "inputs=" + SimStatesText(m.Inputs) + "\n" + "outputs=" + SimStatesText(m.Outputs) +
         "\n" + "counters=" + counters + "\n" + "temperature=" + TenthsText(m.Thermometer.TenthsC) +
         " units=" + UnitText(m.Thermometer.Units) + " thermometer=" + thermometer + "\n" +
         "reporting=" + (m.ReportEnabled ? "on" : "off") + " mask=" + SimStatesText(m.ReportMask) +
         " sampling=" + std::to_string(m.Sampling) + "\n" +
         "faults " + f.Describe() + "\n";
}

// "on", "off" or a count of replies.
bool ParseCount(const std::string& word, int& count) {
  // Only the word "on" yields the negative SimFaultAlways, since the numeric range starts at 0. A
  // typed 0 means the same as "off", and the upper limit fits an int.
  if (word == "on") {
    count = SimFaultAlways;
    return true;
  }
  if (word == "off") {
    count = 0;
    return true;
  }
  long long n = 0;
  if (!ParseSimNumber(word, 0, 1000000, n)) return false;
  count = static_cast<int>(n);
  return true;
}

}  // namespace

TSimControl::TSimControl(TSimModule& module, std::function<void()> onShutdown)
    : FModule(module), FOnShutdown(std::move(onShutdown)) {}

std::string TSimControl::HelpText() {
  return "commands (numbers are 1-based; decimal, $hex or 0xhex):\n"
         "  input N 0|1             set input N (counts edges, sends a report when enabled)\n"
         "  inputs BITS             set inputs from 0/1 characters, input 1 first\n"
         "  edges N COUNT           COUNT rising edges on input N (it ends off)\n"
         "  counter N [VALUE]       show or set counter N\n"
         "  output N | outputs      show output N or all outputs (output 1 first)\n"
         "  temp DEGREES|fail|ok    set the temperature (Celsius) or make readings fail\n"
         "  address N               change the module's address\n"
         "  fault KIND on|off|COUNT [VALUE] [inst=CODE]\n"
         "                          KIND: silent, drop, nak [code], late [ms], garbage [bytes],\n"
         "                          checksum; COUNT applies it to the next COUNT replies;\n"
         "                          inst= only to requests with that instruction\n"
         "  fault clear | faults    switch every fault off | show them\n"
         "  drop                    hang up every connection now\n"
         "  requests [N]            the last N requests received (default 10)\n"
         "  status                  the whole module state\n"
         "  quit                    end this control session\n"
         "  shutdown                stop the simulator\n";
}

// Word counts are part of the branch conditions, so a known command with too many or too few words
// falls through to the final error. To add a command, put its branch before that last else.
TSimControlResult TSimControl::Execute(std::string_view line) {
  const std::vector<std::string> w = SplitSimWords(line);
  TSimControlResult r;
  // A blank line gets an empty reply, without even an "ok".
  if (w.empty()) return r;
  const std::string& cmd = w[0];
  // One copy serves the whole command: limits and displayed values come from it. A change made by
  // another thread after this point does not show in the reply, except where the module is asked
  // again, as for faults.
  const TSimModel m = FModule.Snapshot();
  long long n = 0;
  long long v = 0;
  bool state = false;

  if (cmd == "help" || cmd == "?") {
    r.Text = HelpText();
  } else if (cmd == "quit" || cmd == "exit") {
    // EndSession is only a flag, and the caller gives it meaning: a control connection hangs up,
    // while the terminal reader stops the whole simulator.
    r.Text = Ok("bye");
    r.EndSession = true;
  } else if (cmd == "shutdown") {
    r.Text = Ok("stopping");
    // The callback is optional, and an empty std::function would throw when called. EndSession
    // stays false, so this command does not itself close the session.
    if (FOnShutdown) FOnShutdown();
  } else if (cmd == "status" && w.size() == 1) {
    r.Text = Status(m, FModule.Faults()) + Ok();
  } else if (cmd == "input" && w.size() == 3) {
    if (!ParseSimNumber(w[1], 1, m.InputCount(), n)) return {Error("no input " + w[1] + " (1.." + std::to_string(m.InputCount()) + ")")};
    if (!ParseState(w[2], state)) return {Error("state must be 0, 1, on or off")};
    FModule.SetInput(static_cast<int>(n), state);
    r.Text = Ok();
  } else if (cmd == "inputs" && w.size() == 2) {
    // The first character is input 1, so "101" becomes on, off, on. The length is not checked
    // here; a false result from SetInputs is reported as a wrong number of inputs.
    std::vector<bool> states;
    for (char c : w[1]) {
      if (c != '0' && c != '1') return {Error("inputs takes 0/1 characters")};
      states.push_back(c == '1');
    }
    if (!FModule.SetInputs(states)) return {Error("the module has " + std::to_string(m.InputCount()) + " inputs")};
    r.Text = Ok();
  } else if (cmd == "edges" && w.size() == 3) {
    if (!ParseSimNumber(w[1], 1, m.InputCount(), n)) return {Error("no input " + w[1])};
    if (!ParseSimNumber(w[2], 0, 100000, v)) return {Error("count must be 0..100000")};
    FModule.InputEdges(static_cast<int>(n), static_cast<int>(v));
    r.Text = Ok();
  } else if (cmd == "counter" && (w.size() == 2 || w.size() == 3)) {
    // Numbers are 1-based, and the lower limit of 1 keeps the index n - 1 from going negative:
    // counter 1 is element 0.
    if (!ParseSimNumber(w[1], 1, m.CounterCount(), n)) return {Error("no counter " + w[1] + " (1.." + std::to_string(m.CounterCount()) + ")")};
    if (w.size() == 2) return {Ok(std::to_string(m.Counters[n - 1]))};
    // The upper limit is the largest 32-bit value, so the cast below loses nothing.
    if (!ParseSimNumber(w[2], 0, 0xFFFFFFFFll, v)) return {Error("value must be 0..4294967295")};
    FModule.SetCounter(static_cast<int>(n), static_cast<std::uint32_t>(v));
    r.Text = Ok();
  } else if (cmd == "output" && w.size() == 2) {
    if (!ParseSimNumber(w[1], 1, m.OutputCount(), n)) return {Error("no output " + w[1] + " (1.." + std::to_string(m.OutputCount()) + ")")};
    r.Text = Ok(m.Outputs[n - 1] ? "1" : "0");
  } else if (cmd == "outputs" && w.size() == 1) {
    r.Text = Ok(SimStatesText(m.Outputs));
  } else if (cmd == "temp" && w.size() == 2) {
    double c = 0;
    // The two words are tested first, so they never reach the number parser.
    if (w[1] == "fail" || w[1] == "ok") {
      FModule.SetThermometerFault(w[1] == "fail");
    } else if (ParseSimDecimal(w[1], c) && c >= -3276.8 && c <= 3276.7) {
      FModule.SetTemperature(c);
    } else {
      return {Error("temp takes degrees Celsius, fail or ok")};
    }
    r.Text = Ok();
  } else if (cmd == "address" && w.size() == 2) {
    if (!ParseSimNumber(w[1], 0, 254, n)) return {Error("address must be 0..254")};
    FModule.SetAddress(static_cast<std::uint8_t>(n));
    r.Text = Ok();
  } else if (cmd == "faults" && w.size() == 1) {
    r.Text = Ok(FModule.Faults().Describe());
  } else if (cmd == "fault" && w.size() == 2 && w[1] == "clear") {
    FModule.ModifyFaults([](TSimFaults& f) { f.Clear(); });
    r.Text = Ok();
  } else if (cmd == "fault" && w.size() >= 3 && w.size() <= 5) {
    // The arguments without the command word. For "fault nak 3 4 inst=7" they are nak, 3, 4 and
    // inst=7: once the last is taken off, 3 is the count and 4 the value.
    std::vector<std::string> args(w.begin() + 1, w.end());
    std::optional<std::uint8_t> inst;
    // The restriction is recognised only as the last word; 5 below is the length of "inst=".
    if (args.back().rfind("inst=", 0) == 0) {
      long long code = 0;
      if (!ParseSimNumber(args.back().substr(5), 0, 255, code)) return {Error("inst= takes an instruction code 0..255")};
      inst = static_cast<std::uint8_t>(code);
      args.pop_back();
    }
    // Counted again because the restriction may have been removed: "fault nak inst=7" passes the
    // outer test with three words but leaves only the kind here.
    if (args.size() < 2 || args.size() > 3) return {Error("fault KIND on|off|COUNT [VALUE] [inst=CODE]")};
    int count = 0;
    if (!ParseCount(args[1], count)) return {Error("say on, off or a number of replies")};
    const std::string& kind = args[0];
    const bool hasValue = args.size() == 3;
    long long value = 0;
    // Every kind must be checked here, because the selection further down treats whatever it does
    // not recognise as garbage. A new kind needs an entry in both places.
    if (kind == "nak") {
      if (hasValue && !ParseSimNumber(args[2], 1, 255, value)) return {Error("nak code must be 1..255")};
    } else if (kind == "late") {
      if (hasValue && !ParseSimNumber(args[2], 1, 600000, value)) return {Error("late takes 1..600000 ms")};
    } else if (kind == "garbage") {
      if (hasValue && !ParseSimNumber(args[2], 1, 4096, value)) return {Error("garbage takes 1..4096 bytes")};
    } else if (kind == "silent" || kind == "drop" || kind == "checksum") {
      if (hasValue) return {Error(kind + " takes no value")};
    } else {
      return {Error("unknown fault '" + kind + "' (silent, drop, nak, late, garbage, checksum)")};
    }
    // Count, restriction and value are changed in one call, so that they take effect together.
    FModule.ModifyFaults([&](TSimFaults& f) {
      TSimFaultCount* target = kind == "silent" ? &f.Silent
                               : kind == "drop" ? &f.Drop
                               : kind == "checksum" ? &f.BadChecksum
                               : kind == "nak" ? &f.Nak
                               : kind == "late" ? &f.Late
                                                : &f.Garbage;
      target->Remaining = count;
      // Assigned even when absent, which lifts an earlier restriction: "fault nak on" after "fault
      // nak on inst=7" applies to every instruction.
      target->Inst = inst;
      // Without a value the previous one stays: after "fault late on 900", "fault late 2" still
      // delays by 900 ms. "fault clear" brings back the default.
      if (hasValue && kind == "nak") f.NakCode = static_cast<std::uint8_t>(value);
      if (hasValue && kind == "late") f.LateMs = static_cast<std::uint32_t>(value);
      if (hasValue && kind == "garbage") f.GarbageBytes = static_cast<std::size_t>(value);
    });
    r.Text = Ok(FModule.Faults().Describe());
  } else if (cmd == "drop" && w.size() == 1) {
    FModule.DropConnections();
    r.Text = Ok();
  } else if (cmd == "requests" && w.size() <= 2) {
    long long count = 10;
    if (w.size() == 2 && !ParseSimNumber(w[1], 1, 4096, count)) return {Error("requests takes 1..4096")};
    const std::vector<TSimRequestRecord> log = FModule.RequestLog();
    // Comparing before subtracting avoids unsigned wrap-around. With 25 records and a count of 10
    // the list starts at index 15; with 4 records it starts at 0.
    const std::size_t first = log.size() > static_cast<std::size_t>(count) ? log.size() - static_cast<std::size_t>(count) : 0;
    char head[48];
    for (std::size_t i = first; i < log.size(); ++i) {
      std::snprintf(head, sizeof head, "adr=%02X sig=%02X inst=%02X data=", log[i].Adr, log[i].Sig, log[i].Inst);
      r.Text += head + Hex(log[i].Data) + "\n";
    }
    r.Text += Ok();
  } else {
    // Only the first 80 characters are echoed, which keeps the error line short.
    r.Text = Error("unknown command or wrong arguments: '" + std::string(line.substr(0, 80)) + "' (try help)");
  }
  return r;
}

// Input may be split anywhere: "inp" followed by "uts 10" and a newline runs one command, because
// FLine keeps the unfinished part between calls. Several complete lines in one call return their
// replies joined in order.
std::string TSimControlConnection::Feed(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c != '\n') {
      if (FLine.size() < MaxLineSize) FLine.push_back(c);
      continue;
    }
    const TSimControlResult result = FControl.Execute(FLine);
    FLine.clear();
    out += result.Text;
    if (result.EndSession) {
      // FDrop runs before the farewell text is returned. Bytes after the quit line are discarded.
      if (FDrop) FDrop();
      break;
    }
  }
  return out;
}

// The output handler is ignored because a control session sends only the replies that Feed
// returns.
void TSimControlConnection::SetHandlers(TOutput, TDrop drop) { FDrop = std::move(drop); }

// The lambda captures the control by reference, so it must outlive the factory and every
// connection made by it.
TSimConnectionFactory SimControlFactory(TSimControl& control) {
  return [&control]() -> std::unique_ptr<ISimConnection> { return std::make_unique<TSimControlConnection>(control); };
}
