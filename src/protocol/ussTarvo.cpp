/*
 * Turns typed calls into request data for the module and decodes replies into caller variables and
 * caches. Waited I/O reads and input reports meet in UpdateIOs, which compares new states with the
 * cache under its lock, collects the differences and hands them to NotifyChanges once the lock is
 * free. Cache lengths follow the identification, which GetInfo fetches on demand, so InputCount,
 * OutputCount and CounterCount may send a request while the module is unknown. The mutexes are not
 * recursive: helpers that lock, or that may send a request, are called before a lock is taken.
 */
#include "protocol/ussTarvo.h"

#include <algorithm>

namespace {

// The cast matters where char is signed: a byte of 0x80 or more would otherwise widen to a
// negative number and spoil the shifts and comparisons below. There is no bounds check, so callers
// test the length first.
std::uint8_t ByteAt(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

// Joins two bytes, high byte first, and reads them as two's complement: 0xFF 0x38 gives 0xFF38,
// which is -200, or -20.0 degrees in tenths.
std::int16_t Int16At(std::string_view data, std::size_t i) {
  return static_cast<std::int16_t>((ByteAt(data, i) << 8) | ByteAt(data, i + 1));
}

// Inverse of Int16At. Going through the unsigned type keeps the shift free of sign bits: -100
// becomes 0xFF9C and is appended as 0xFF, 0x9C.
void PutInt16(std::string& out, std::int16_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

bool ValidOutputNumber(int index) { return index >= 1 && index <= TarvoMaxOutputNumber; }
bool ValidCounterNumber(int index) { return index >= 1 && index <= TarvoMaxCounterNumber; }

}  // namespace

TTarvo::TTarvo(std::uint8_t address) : TKorvelStackDevice(KorvelAdrUniversal) { SetAddress(address); }

TTarvo::~TTarvo() = default;

// ---- identification -------------------------------------------------------------------

bool TTarvo::ReadInfo() {
  std::string reply;
  const bool answered = Query(KorvelInstReadIdentification, {}, {}, true, -1, reply);
  TTarvoInfo info;
  const bool parsed = answered && ParseTarvoInfo(reply, info);
  std::lock_guard<std::mutex> lock(FStateLock);
  if (answered) FInfo = info;
  FInfoKnown = parsed;
  return parsed;
}

// Sends a request just when no identification is known. FStateLock is released before ReadInfo
// because ReadInfo takes it too. On failure info still receives the stored fields, so callers must
// go by the result.
bool TTarvo::GetInfo(TTarvoInfo& info) {
  bool known;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    known = FInfoKnown;
  }
  if (!known) ReadInfo();
  std::lock_guard<std::mutex> lock(FStateLock);
  info = FInfo;
  return FInfoKnown;
}

int TTarvo::InputCount() {
  TTarvoInfo info;
  if (!GetInfo(info)) return 0;
  // The count is -1 until an identification sets it; callers use the result as a size, so it is
  // raised to 0.
  return std::max(info.InputCount, 0);
}

int TTarvo::OutputCount() {
  TTarvoInfo info;
  if (!GetInfo(info)) return 0;
  return std::max(info.OutputCount, 0);
}

// Also keeps FCounters at the right length, so methods that index the counter cache call this
// first. A module with 64 inputs gets 60 counters. Must not be called with FCounterLock or
// FStateLock held, since it can take both and may send a request.
int TTarvo::CounterCount() {
  const int n = std::min(InputCount(), TarvoMaxCounters);
  if (n > 0) {
    std::lock_guard<std::mutex> lock(FCounterLock);
    if (static_cast<int>(FCounters.size()) != n) FCounters.resize(static_cast<std::size_t>(n));
  }
  return n;
}

// Unlike InputCount and OutputCount this sends nothing, which makes it usable on the delivery
// thread, where waiting for a reply is not allowed. -1 means not identified, while 0 is a real
// count; SizeCache treats the two differently.
int TTarvo::IdentifiedCount(bool inputs) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (!FInfoKnown) return -1;
  return std::max(inputs ? FInfo.InputCount : FInfo.OutputCount, 0);
}

// ---- caches and change detection ------------------------------------------------------

void TTarvo::SizeCache(TIOStatusRecs& cache, std::size_t n, int identified) {
  std::size_t wanted = cache.size();
  if (identified < 0) {
    wanted = std::max(wanted, n);
  } else {
    wanted = static_cast<std::size_t>(identified);
  }
  if (wanted == cache.size()) return;
  // A new size means a new module (or the first reading): nothing is known any more.
  cache.resize(wanted);
  // resize keeps the old elements, so their Known flags have to be cleared by hand; the next
  // states then count as a first reading.
  for (TIOStatusRec& rec : cache) rec.Known = false;
}

void TTarvo::UpdateIOs(TIOCache& cache, const TTarvoIOArray& states, bool inputs) {
  // Fetched before cache.Lock is taken, so that the state lock and a cache lock are not nested.
  const int identified = IdentifiedCount(inputs);
  TIOsChngRec changes;
  {
    std::lock_guard<std::mutex> lock(cache.Lock);
    SizeCache(cache.States, states.size(), identified);
    // The two lengths can differ in either direction: a short caller array updates just the first
    // entries, and surplus bits of the last byte have no entry.
    const std::size_t n = std::min(cache.States.size(), states.size());
    for (std::size_t i = 0; i < n; ++i) {
      TIOStatusRec& rec = cache.States[i];
      if (rec.Known && rec.State == states[i]) continue;
      // For an entry not known before, the new state also serves as the old one, so a first
      // reading shows no false transition.
      changes.push_back({static_cast<std::uint16_t>(i), rec.Known ? rec.State : states[i], states[i]});
      rec.State = states[i];
      rec.Known = true;
    }
  }
  NotifyChanges(changes, inputs);
}

// Sends one notice per change in list order, then one notice with the whole list. Handlers may
// call back into the cache getters, so callers must have released the cache lock.
void TTarvo::NotifyChanges(const TIOsChngRec& changes, bool inputs) {
  if (changes.empty()) return;
  ITarvo* self = this;
  TeventerTarvoNotifyChangeIO& single = inputs ? FInputChangedEvent : FOutputChangedEvent;
  for (const TIOChngRec& c : changes) single.Notify(self, c.Index, c.OldState, c.NewState);
  (inputs ? FInputsChangedEvent : FOutputsChangedEvent).Notify(self, changes);
}

// Handles the input report alone; other instructions are ignored. The array starts empty, so its
// length comes from the data: 2 bytes give 16 states. Data that can't be parsed leaves the cache
// unchanged.
int TTarvo::ProcessSpontaneous(const TKorvelFormat97& packet) {
  if (packet.Inst != TarvoInputReportInst) return 0;
  TTarvoIOArray states;
  if (ParseIOBits(packet.Data, states, -1)) UpdateIOs(FInputStates, states, true);
  return 0;
}

// Copies the states even when some are unknown; the result 0 then tells the caller not to rely on
// them. An array longer than the cache keeps its extra elements, so the returned count, not the
// array size, says how many are current.
int TTarvo::CopyCache(TIOCache& cache, TTarvoIOArray& states) {
  std::lock_guard<std::mutex> lock(cache.Lock);
  const TIOStatusRecs& recs = cache.States;
  if (states.size() < recs.size()) states.resize(recs.size());
  bool allKnown = true;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    states[i] = recs[i].State;
    allKnown = allKnown && recs[i].Known;
  }
  return allKnown ? static_cast<int>(recs.size()) : 0;
}

// index is 1-based. For an entry inside the cache value is written even if it is not known yet;
// the result tells the difference.
bool TTarvo::CachedState(TIOCache& cache, int index, bool& value) {
  std::lock_guard<std::mutex> lock(cache.Lock);
  if (index < 1 || static_cast<std::size_t>(index) > cache.States.size()) return false;
  value = cache.States[index - 1].State;
  return cache.States[index - 1].Known;
}

int TTarvo::GetInputs(TTarvoIOArray& states) { return CopyCache(FInputStates, states); }
int TTarvo::GetOutputs(TTarvoIOArray& states) { return CopyCache(FOutputStates, states); }
bool TTarvo::GetInput(int index, bool& value) { return CachedState(FInputStates, index, value); }
bool TTarvo::GetOutput(int index, bool& value) { return CachedState(FOutputStates, index, value); }

// The value comes from the cache, but CounterCount may first ask for the identification if the
// module is still unknown.
bool TTarvo::GetCounter(int index, std::uint32_t& value) {
  if (index < 1 || index > CounterCount()) return false;
  std::lock_guard<std::mutex> lock(FCounterLock);
  // The length is tested again under the lock because another thread may have resized FCounters
  // since CounterCount returned.
  if (static_cast<std::size_t>(index) > FCounters.size() || !FCounters[index - 1].Known) return false;
  value = FCounters[index - 1].Value;
  return true;
}

bool TTarvo::GetCounterMode(int index, bool& bit7, bool& bit6) {
  if (index < 1 || index > CounterCount()) return false;
  std::lock_guard<std::mutex> lock(FCounterLock);
  // The mode has its own known flag: reading a counter's value says nothing about its mode, and
  // the reverse.
  if (static_cast<std::size_t>(index) > FCounters.size() || !FCounters[index - 1].ModeKnown) return false;
  bit7 = FCounters[index - 1].ModeBit7;
  bit6 = FCounters[index - 1].ModeBit6;
  return true;
}

// ---- inputs and outputs ---------------------------------------------------------------

bool TTarvo::ReadIOs(bool inputs, TTarvoIOArray& states, bool wait) {
  const std::uint8_t inst = inputs ? TarvoInstReadInputs : TarvoInstReadOutputs;
  std::string reply;
  // Without waiting, the result tells only about the sending; states and the cache are not changed
  // here.
  if (!wait) return Query(inst, {}, {}, false, -1, reply);
  // An array passed with a length keeps it, so a caller with 4 elements gets, and caches, just the
  // first 4 states.
  if (!Query(inst, {}, {}, true, -1, reply) || !ParseIOBits(reply, states, -1)) return false;
  UpdateIOs(inputs ? FInputStates : FOutputStates, states, inputs);
  return true;
}

bool TTarvo::ReadIO(bool inputs, int index, bool& value) {
  // Starts empty so that the whole reply is decoded. A 2-byte reply gives 16 states, and index 17
  // then fails. The other states are not wasted: they update the cache and raise notices.
  TTarvoIOArray states;
  if (!ReadIOs(inputs, states, true)) return false;
  if (index < 1 || static_cast<std::size_t>(index) > states.size()) return false;
  value = states[index - 1];
  return true;
}

bool TTarvo::ReadInputs(TTarvoIOArray& states, bool wait) { return ReadIOs(true, states, wait); }
bool TTarvo::ReadOutputs(TTarvoIOArray& states, bool wait) { return ReadIOs(false, states, wait); }
bool TTarvo::ReadInput(int index, bool& value) { return ReadIO(true, index, value); }
bool TTarvo::ReadOutput(int index, bool& value) { return ReadIO(false, index, value); }

// Takes one of three paths: a timer command, which leaves the cache alone; an unwaited command,
// whose cache update is left to SetOutputReply; or a waited command, after which the cache is
// brought up to date here.
bool TTarvo::SetOutput(int index, bool value, bool wait, std::uint8_t timer) {
  // The number travels in 7 bits: anything else would switch a different output.
  if (!ValidOutputNumber(index)) return false;
  const std::uint8_t b = IOStateByte(index, value);
  if (timer != 0) {
    // The timer byte comes first, then the byte with number and state.
    const std::string data{static_cast<char>(timer), static_cast<char>(b)};
    return Command(TarvoInstSetOutputTimer, data, {}, wait, -1);
  }
  const std::string data(1, static_cast<char>(b));
  if (!wait) {
    return Command(TarvoInstSetOutputs, data, [this](const TKorvelFormat97& request, const TKorvelFormat97& reply) {
      SetOutputReply(request, reply);
    }, false, -1);
  }
  if (!Command(TarvoInstSetOutputs, data, {}, true, -1)) return false;

  // The length is copied out under the lock, because ReadOutputs below takes the same lock and
  // sends a request.
  std::size_t cached;
  {
    std::lock_guard<std::mutex> lock(FOutputStates.Lock);
    cached = FOutputStates.States.size();
  }
  if (static_cast<std::size_t>(index) < cached) {
    TTarvoIOArray states;
    // The result is ignored on purpose of the return value: the command itself was already
    // acknowledged, so a failed read-back just leaves the cache as it was.
    ReadOutputs(states, true);
    return true;
  }
  // Only the switched output becomes known: the others were not read.
  const int identified = IdentifiedCount(false);
  TIOsChngRec changes;
  {
    std::lock_guard<std::mutex> lock(FOutputStates.Lock);
    TIOStatusRecs& cache = FOutputStates.States;
    // While the count is unknown this makes room up to index. With a known count below index there
    // is no entry, and the check that follows skips the cache.
    SizeCache(cache, static_cast<std::size_t>(index), identified);
    if (static_cast<std::size_t>(index) <= cache.size()) {
      TIOStatusRec& rec = cache[index - 1];
      if (!rec.Known || rec.State != value)
        changes.push_back({static_cast<std::uint16_t>(index - 1), rec.Known ? rec.State : value, value});
      rec.State = value;
      rec.Known = true;
    }
  }
  NotifyChanges(changes, false);
  return true;
}

// Recovers what was switched from the request, since the acknowledgement is only tested for 0.
// Each request byte holds the number in the low 7 bits and the state in bit 7: 0x83 is output 3
// on, 0x03 is output 3 off.
void TTarvo::SetOutputReply(const TKorvelFormat97& request, const TKorvelFormat97& reply) {
  if (reply.Inst != 0) return;
  std::size_t highest = 0;
  // The highest number named is the length the cache needs if the module is not identified.
  for (char c : request.Data) highest = std::max<std::size_t>(highest, static_cast<std::uint8_t>(c) & 0x7F);
  // IdentifiedCount rather than OutputCount: this runs on the delivery thread, where an
  // identification request could not be awaited.
  const int identified = IdentifiedCount(false);
  TIOsChngRec changes;
  {
    std::lock_guard<std::mutex> lock(FOutputStates.Lock);
    TIOStatusRecs& cache = FOutputStates.States;
    SizeCache(cache, highest, identified);
    for (char c : request.Data) {
      const auto b = static_cast<std::uint8_t>(c);
      const std::size_t n = b & 0x7F;
      const bool state = (b & 0x80) != 0;
      // The identified count may be smaller than the number the request named.
      if (n < 1 || n > cache.size()) continue;
      TIOStatusRec& rec = cache[n - 1];
      changes.push_back({static_cast<std::uint16_t>(n - 1), rec.Known ? rec.State : state, state});
      rec.State = state;
      rec.Known = true;
    }
  }
  // Notified after the cache lock is released, as every other change notice.
  NotifyChanges(changes, false);
}

bool TTarvo::SetOutputs(const TTarvoIOArray& states, bool wait) {
  // An empty list or one beyond 127 outputs is refused as a whole, not cut, because the number
  // field has 7 bits.
  if (states.empty() || states.size() > static_cast<std::size_t>(TarvoMaxOutputNumber)) return false;
  std::string data;
  // Element i becomes one byte for output i + 1, so the module receives a state for every listed
  // output, including those that stay the same.
  for (std::size_t i = 0; i < states.size(); ++i)
    data.push_back(static_cast<char>(IOStateByte(static_cast<int>(i + 1), states[i])));
  return Command(TarvoInstSetOutputs, data, {}, wait, -1);
}

bool TTarvo::SendOutputNumbers(const std::vector<int>& numbers) {
  return Command(TarvoInstSendOutputNumbers, NumbersToBytes(numbers), {}, true, -1);
}

// ---- counters -------------------------------------------------------------------------

bool TTarvo::ReadCounter(int index, std::uint32_t& value, bool wait, bool clear) {
  // Selector 0 would read every counter and hand back the first.
  if (!ValidCounterNumber(index)) return false;
  const std::string data(1, static_cast<char>(CounterSelector(clear, index)));
  std::string reply;
  if (!wait) return Query(TarvoInstReadCounters, data, {}, false, -1, reply);
  TTarvoCounterValue counter;
  // A request for one counter is answered with that counter alone, so it is the first value in the
  // reply whatever index was asked for.
  if (!Query(TarvoInstReadCounters, data, {}, true, -1, reply) || !ParseCounterValue(reply, 1, counter)) return false;
  value = counter.Value;
  // CounterCount comes before the lock, as it takes FCounterLock itself. A counter beyond the
  // count is still returned to the caller but not cached.
  if (index <= CounterCount()) {
    std::lock_guard<std::mutex> lock(FCounterLock);
    if (static_cast<std::size_t>(index) <= FCounters.size()) {
      FCounters[index - 1].Value = counter.Value;
      FCounters[index - 1].Known = true;
    }
  }
  return true;
}

// Selector index 0 asks for all counters in one reply. Counters missing from it keep their earlier
// value in the caller's array and in the cache; the result is then false, though the others were
// stored.
bool TTarvo::ReadCounters(TTarvoCounterArray& counters, bool clear, bool wait) {
  const std::string data(1, static_cast<char>(CounterSelector(clear, 0)));
  std::string reply;
  if (!wait) return Query(TarvoInstReadCounters, data, {}, false, -1, reply);
  if (!Query(TarvoInstReadCounters, data, {}, true, -1, reply)) return false;
  const int n = CounterCount();
  if (counters.size() < static_cast<std::size_t>(n)) counters.resize(static_cast<std::size_t>(n));
  bool all = true;
  // Can be held over the whole loop because the reply is already here and the loop only parses it.
  std::lock_guard<std::mutex> lock(FCounterLock);
  for (int i = 1; i <= n; ++i) {
    TTarvoCounterValue counter;
    if (!ParseCounterValue(reply, i, counter)) {
      all = false;
      continue;
    }
    counters[i - 1] = counter.Value;
    if (static_cast<std::size_t>(i) <= FCounters.size()) {
      FCounters[i - 1].Value = counter.Value;
      FCounters[i - 1].Known = true;
    }
  }
  return all;
}

// Index 0 passes the check because it addresses every counter. FCounters is not updated, so
// GetCounter returns the earlier value until the next read.
bool TTarvo::WriteCounter(std::uint8_t index, std::uint16_t value) {
  if (index > TarvoMaxCounterNumber) return false;
  return Command(TarvoInstWriteCounter, CounterWriteData(index, value), {}, true, -1);
}

// Takes FCounterLock itself, so callers must not hold it. Only the top two bits are kept: mode
// 0x80 sets ModeBit7 and clears ModeBit6.
void TTarvo::StoreCounterMode(int index, std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(FCounterLock);
  if (index < 1 || static_cast<std::size_t>(index) > FCounters.size()) return;
  TCounterValueRec& rec = FCounters[index - 1];
  rec.ModeBit7 = (mode & 0x80) != 0;
  rec.ModeBit6 = (mode & 0x40) != 0;
  rec.ModeKnown = true;
}

bool TTarvo::ReadCounterMode(int index, bool& bit7, bool& bit6) {
  if (!ValidCounterNumber(index)) return false;
  const std::string data(1, static_cast<char>(index));
  std::string reply;
  std::uint8_t mode = 0;
  if (!Query(TarvoInstReadCounterMode, data, {}, true, -1, reply) ||
      !FindCounterMode(reply, static_cast<std::uint8_t>(index), mode))
    return false;
  bit7 = (mode & 0x80) != 0;
  bit6 = (mode & 0x40) != 0;
  // CounterCount sizes the cache before the store; without it StoreCounterMode could find no entry
  // and drop the mode.
  if (index <= CounterCount()) StoreCounterMode(index, mode);
  return true;
}

bool TTarvo::ReadCounterModes(TTarvoIOArray& bit7s, TTarvoIOArray& bit6s, bool /*wait*/) {
  std::string reply;
  // One zero byte asks for all modes. The count is given explicitly because a string built from a
  // literal would end at the zero and send no data.
  if (!Query(TarvoInstReadCounterMode, std::string(1, '\0'), {}, true, -1, reply)) return false;
  const int n = CounterCount();
  if (bit7s.size() < static_cast<std::size_t>(n)) bit7s.resize(static_cast<std::size_t>(n));
  if (bit6s.size() < static_cast<std::size_t>(n)) bit6s.resize(static_cast<std::size_t>(n));
  bool all = true;
  for (int i = 1; i <= n; ++i) {
    std::uint8_t mode = 0;
    if (!FindCounterMode(reply, static_cast<std::uint8_t>(i), mode)) {
      all = false;
      continue;
    }
    bit7s[i - 1] = (mode & 0x80) != 0;
    bit6s[i - 1] = (mode & 0x40) != 0;
    // Locks once per counter, unlike the single lock in ReadCounters, because StoreCounterMode
    // does its own locking.
    StoreCounterMode(i, mode);
  }
  return all;
}

bool TTarvo::WriteCounterMode(int index, bool bit7, bool bit6) {
  // 0 sets every counter; beyond 6 bits the number would name another counter.
  if (index < 0 || index > TarvoMaxCounterNumber) return false;
  // The flags take the two top bits, which leaves the low 6 for the counter number: bit7 alone
  // gives 0x80, both give 0xC0.
  const std::uint8_t mode = static_cast<std::uint8_t>((bit7 ? 0x80 : 0) | (bit6 ? 0x40 : 0));
  const std::string data(1, static_cast<char>(CounterModeByte(static_cast<std::uint8_t>(index), mode)));
  return Command(TarvoInstWriteCounterMode, data, {}, true, -1);
}

bool TTarvo::ReadAll(bool outputs, bool inputs, bool counterModes, bool counters) {
  TTarvoInfo info;
  // Comes first because the caches and counter loops take their sizes from the identification.
  if (!GetInfo(info)) return false;
  if (outputs) {
    TTarvoIOArray states;
    if (!ReadOutputs(states, true)) return false;
  }
  if (inputs) {
    TTarvoIOArray states;
    if (!ReadInputs(states, true)) return false;
  }
  if (counters) {
    TTarvoCounterArray values;
    if (!ReadCounters(values, false, true)) return false;
  }
  if (counterModes) {
    TTarvoIOArray bit7s, bit6s;
    // Also fails when a single counter has no mode in the reply. Parts read before a failure stay
    // cached and their notices have been sent.
    if (!ReadCounterModes(bit7s, bit6s, true)) return false;
  }
  return true;
}

// ---- temperature ----------------------------------------------------------------------

bool TTarvo::ReadTemperature(TTarvoTemperature& reading) {
  TTarvoTemperature old;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    old = FTemperature;
  }
  std::string reply;
  double value = 0.0;
  const bool ok = Query(TarvoInstReadTemperature, std::string(1, '\x01'), {}, true, -1, reply) &&
                  ParseTemperature(reply, value);
  TTarvoTemperature now;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (ok) FTemperature.Value = value;
    FTemperature.Valid = ok;
    FTemperature.Timestamp = std::chrono::system_clock::now();
    now = FTemperature;
  }
  if (ok) reading = now;
  FTemperatureEvent.Notify(this, old, now);
  return ok;
}

TTarvoTemperature TTarvo::GetTemperature() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTemperature;
}

// ---- names and settings ---------------------------------------------------------------

bool TTarvo::ReadName(std::uint8_t inst, std::uint8_t index, std::string& name, std::uint8_t& number) {
  std::string reply;
  std::string text;
  if (!Query(inst, std::string(1, static_cast<char>(index)), {}, true, -1, reply) || !ParseName(reply, text))
    return false;
  const char first = text.empty() ? '\0' : text[0];
  number = (first >= '0' && first <= '9') ? static_cast<std::uint8_t>(first - '0') : 0;
  name = text.empty() ? std::string() : text.substr(1);
  return true;
}

bool TTarvo::ReadInputName(std::uint8_t index, std::string& name, std::uint8_t& number) {
  return ReadName(TarvoInstReadInputName, index, name, number);
}

bool TTarvo::ReadOutputName(std::uint8_t index, std::string& name, std::uint8_t& number) {
  return ReadName(TarvoInstReadOutputName, index, name, number);
}

bool TTarvo::WriteInputName(std::uint8_t index, std::string_view text, std::uint8_t number) {
  // The number is put in front of the text before NameData cuts to 21 bytes, so a one-digit number
  // leaves 20 bytes for the text.
  return Command(TarvoInstWriteInputName, NameData(index, std::to_string(number) + std::string(text)), {}, true, -1);
}

bool TTarvo::WriteOutputName(std::uint8_t index, std::string_view text, std::uint8_t number) {
  return Command(TarvoInstWriteOutputName, NameData(index, std::to_string(number) + std::string(text)), {}, true, -1);
}

bool TTarvo::WriteThermostat(const TTarvoThermostat& thermostat) {
  return Command(TarvoInstWriteThermostat, ThermostatData(thermostat), {}, true, -1);
}

bool TTarvo::ReadThermostat(int output, TTarvoThermostat& thermostat) {
  std::string reply;
  const std::string data(1, static_cast<char>(output & 0xFF));
  return Query(TarvoInstReadThermostat, data, {}, true, -1, reply) && ParseThermostat(reply, thermostat);
}

bool TTarvo::WriteOutputMode(int output, bool flagA, std::uint8_t value, bool flagB) {
  return Command(TarvoInstWriteOutputMode,
                 OutputModeData(static_cast<std::uint8_t>(output & 0xFF), flagA, value, flagB), {}, true, -1);
}

bool TTarvo::ReadOutputMode(int output, bool& flagA, std::uint8_t& value, bool& flagB) {
  std::string reply;
  const std::string data(1, static_cast<char>(output & 0xFF));
  // ParseOutputMode takes both flags before the value, while this method has the value between
  // them.
  return Query(TarvoInstReadOutputMode, data, {}, true, -1, reply) && ParseOutputMode(reply, flagA, flagB, value);
}

bool TTarvo::WriteTemperatureUnits(std::uint8_t value) {
  // The brace list stores the leading zero as a real data byte, so two bytes are sent. The read
  // reply has the same length, with the value second.
  const std::string data{'\0', static_cast<char>(value)};
  return Command(TarvoInstWriteTemperatureUnits, data, {}, true, -1);
}

bool TTarvo::ReadTemperatureUnits(std::uint8_t& value) {
  std::string reply;
  if (!Query(TarvoInstReadTemperatureUnits, {}, {}, true, -1, reply) || reply.size() != 2) return false;
  value = ByteAt(reply, 1);
  return true;
}

// limitC stands before limitB in the parameters, but the fields go out as A, B, C. All three have
// the same type, so the compiler won't notice a swap. Enabled 1 with A 300, B 50 and C -100 gives
// 01 01 01 02 01 2C 03 00 32 04 FF 9C.
bool TTarvo::WriteThermometerSettings(std::uint8_t enabled, std::int16_t limitA, std::int16_t limitC,
                                      std::int16_t limitB) {
  // Sensor 1, then numbered fields (field number, value).
  std::string data{'\x01', '\x01', static_cast<char>(enabled), '\x02'};
  PutInt16(data, limitA);
  data.push_back('\x03');
  PutInt16(data, limitB);
  data.push_back('\x04');
  PutInt16(data, limitC);
  return Command(TarvoInstWriteThermometerSettings, data, {}, true, -1);
}

bool TTarvo::ReadThermometerSettings(bool& enabled, std::int16_t& limitA, std::int16_t& limitC,
                                     std::int16_t& limitB) {
  std::string reply;
  if (!Query(TarvoInstReadThermometerSettings, std::string(1, '\x01'), {}, true, -1, reply)) return false;
  // At least 34 bytes are needed, which also covers every fixed offset used below.
  if (reply.size() <= 33) return false;
  // Positions of the field numbers 1 to 6. Each must hold its own number, so a reply with another
  // layout is refused before any output is written. The values follow their number: field 2 at
  // offset 3 has limitA at 4 and 5.
  static constexpr std::size_t fieldOffsets[] = {1, 3, 6, 9, 12, 23};
  for (std::size_t field = 0; field < std::size(fieldOffsets); ++field)
    if (ByteAt(reply, fieldOffsets[field]) != field + 1) return false;
  enabled = ByteAt(reply, 2) == 1;
  limitA = Int16At(reply, 4);
  limitB = Int16At(reply, 7);
  limitC = Int16At(reply, 10);
  return true;
}

bool TTarvo::WriteParameter62(std::uint8_t value) {
  return Command(TarvoInstWriteParameter62, std::string(1, static_cast<char>(value)), {}, true, -1);
}

bool TTarvo::ReadParameter63(std::uint8_t& value) {
  std::string reply;
  if (!Query(TarvoInstReadParameter63, {}, {}, true, -1, reply) || reply.size() != 1) return false;
  value = ByteAt(reply, 0);
  return true;
}

// ---- input change reporting -----------------------------------------------------------

bool TTarvo::WriteInputReporting(std::uint8_t value) {
  return Command(TarvoInstWriteInputReporting, std::string(1, static_cast<char>(value)), {}, true,
                 TarvoInputReportingTimeoutMs);
}

bool TTarvo::ReadInputReporting(bool& enabled) {
  std::string reply;
  // Newer firmware follows the flag with the report mask of every input, so a module
  // with more than 8 inputs answers more than 2 bytes.
  if (!Query(TarvoInstReadInputReporting, {}, {}, true, -1, reply) || reply.empty() ||
      reply.size() > 1 + TarvoMaxReportMaskBytes)
    return false;
  enabled = reply[0] == 'a';
  return true;
}

// A value written successfully by SetInputReporting is returned without traffic. Otherwise the
// module is asked, with the lock released, and a failed read counts as 0.
std::uint8_t TTarvo::GetInputReporting() {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FReportingKnown) return FReportingValue;
  }
  bool enabled = false;
  const std::uint8_t value = (ReadInputReporting(enabled) && enabled) ? 1 : 0;
  std::lock_guard<std::mutex> lock(FStateLock);
  FReportingValue = value;
  return value;
}

void TTarvo::SetInputReporting(std::uint8_t value) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FReportingValue = value;
  }
  const bool written = WriteInputReporting(value);
  std::lock_guard<std::mutex> lock(FStateLock);
  // The stored value counts as known only if the module acknowledged it; after a failed write
  // GetInputReporting asks the module instead.
  FReportingKnown = written;
}

bool TTarvo::WriteInputReportMask(std::uint8_t enabled, const TTarvoIOArray& mask) {
  std::string data(1, static_cast<char>(enabled));
  // The mask bits follow the flag byte, in the same order as I/O states.
  data += IOArrayToBits(mask);
  return Command(TarvoInstWriteInputReporting, data, {}, true, -1);
}

bool TTarvo::ReadInputReportMask(bool& enabled, TTarvoIOArray& mask) {
  // The mask needs its length before decoding, as the reply does not state the number of inputs.
  // InputCount may send its own request, and gives 0 for an unknown module, which empties the
  // mask.
  mask.resize(static_cast<std::size_t>(InputCount()));
  std::string reply;
  if (!Query(TarvoInstReadInputReporting, {}, {}, true, -1, reply) || reply.empty()) return false;
  enabled = reply[0] == 'a' || reply[0] == 'B';
  // Too few bits leave the mask as it was.
  BitsToIOArray(std::string_view(reply).substr(1), mask);
  return true;
}
