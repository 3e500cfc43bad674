/*
 * Ties the recorder, the readers and the web documents together around one store path. Start opens
 * the store, chooses the readers and starts the recorder; RegisterDocuments then hands the readers
 * and a status function to the document providers. The state both sides need lives in TShared,
 * which the providers co-own, so they do not depend on this object's lifetime. A store failure, at
 * the start or later from the recorder, ends in Failed, which switches the status to off.
 */
#include "history/uHistory.h"

#include "history/query/uHistoryDocuments.h"
#include "history/uChartLibrary.h"

namespace tarvo::history {

namespace {
constexpr std::size_t ReaderLimit = 4;  // requests read at the same time; more take turns
}  // namespace

// What the documents share with this object, kept alive by both.
struct THistory::TShared {
  mutable std::mutex Lock;
  bool Memory = false;
  bool Running = false;     // under Lock
  THistoryMessage Off;      // under Lock: why the history is off
  std::shared_ptr<THistoryReaders> Readers;  // set before the documents exist

  THistoryStatus Status(char language) const {
    // Running and Off are read under one lock, so a state is not paired with the message of
    // another.
    std::lock_guard<std::mutex> lock(Lock);
    THistoryStatus status;
    if (Running) {
      status.State = Memory ? "memory" : "recording";
      if (Memory) status.Message = MemoryOnlyMessage().In(language);
    } else {
      status.State = "off";
      status.Message = Off.In(language);
    }
    return status;
  }
};

// FPath is computed from FOptions, not from the moved-from parameter, so FOptions has to stay
// declared before FPath in the class.
THistory::THistory(tarvo::core::TModuleFeed& feed, THistoryOptions options, TMessageSink onMessage,
                   std::function<char()> language)
    : FFeed(feed),
      FOptions(std::move(options)),
      FOnMessage(std::move(onMessage)),
      FLanguage(std::move(language)),
      FPath(FOptions.Mode == THistoryOptions::TMode::Memory ? std::string(THistoryStore::Memory)
            : FOptions.Path.empty()                          ? DefaultHistoryPath()
                                                             : FOptions.Path),
      FShared(std::make_shared<TShared>()) {
  FShared->Memory = FOptions.Mode == THistoryOptions::TMode::Memory;
}

THistory::~THistory() { Stop(); }

void THistory::Failed(const TStoreError& error, bool whileRunning) {
  const THistoryMessage message = StoreFailureMessage(error, FPath, whileRunning);
  {
    std::lock_guard<std::mutex> lock(FShared->Lock);
    FShared->Running = false;
    FShared->Off = message;
  }
  // exchange returns the old value, so only the first failure reaches the sink. The call is made
  // outside the lock, which lets the sink take its time without blocking Status.
  if (!FTold.exchange(true) && FOnMessage) FOnMessage(message);
}

bool THistory::Start() {
  // A start that failed is not tried again: FTold is set and FRecorder is still null, so the
  // answer is false.
  if (FRecorder || FTold) return FRecorder != nullptr;
  TStoreError error;
  std::shared_ptr<THistoryStore> store = THistoryStore::Open(FPath, error);
  if (!store) {
    // A file that cannot be written may still be read: what it holds stays available.
    if (error.Kind == TStoreFailure::Unwritable) FShared->Readers = THistoryReaders::ForFile(FPath, ReaderLimit);
    Failed(error, false);
    return false;
  }
  // In memory the one store serves the recorder and the documents.
  FShared->Readers = FShared->Memory ? THistoryReaders::ForStore(store) : THistoryReaders::ForFile(FPath, ReaderLimit);
  {
    std::lock_guard<std::mutex> lock(FShared->Lock);
    // Set before the recorder exists: if it fails at once, Failed's false must come last and not
    // be overwritten by this true.
    FShared->Running = true;
  }
  TRecorderOptions recorder = FOptions.Recorder;
  recorder.KeepDays = FOptions.Settings.KeepDays;
  // The cast comes first so that the product is 64-bit: 4096 MB gives 4294967296 bytes, too much
  // for 32 bits.
  recorder.MaxBytes = static_cast<std::int64_t>(FOptions.Settings.MaxSizeMB) * 1024 * 1024;
  FRecorder = std::make_unique<THistoryRecorder>(FFeed, store, recorder,
                                                 [this](const TStoreError& e) { Failed(e, true); });
  FRecorder->Start();
  return true;
}

void THistory::Stop() {
  if (!FRecorder) return;
  // The recorder is stopped before the lock is taken, since a failure reported meanwhile needs the
  // same lock in Failed.
  FRecorder->Stop();
  std::lock_guard<std::mutex> lock(FShared->Lock);
  FShared->Running = false;
}

void THistory::RegisterDocuments(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents) {
  auto source = std::make_shared<THistorySource>();
  const std::shared_ptr<TShared> shared = FShared;
  tarvo::core::TModuleFeed* feed = &FFeed;
  // Copies the pointer as it is now, so Start has to come before this call; readers set later
  // would not reach the documents.
  source->Readers = shared->Readers;
  source->Status = [shared](char language) { return shared->Status(language); };
  source->Picture = [feed] { return feed->Picture(); };
  source->CurrentModule = [feed] {
    const auto picture = feed->Picture();
    return picture->Valid ? picture->ModuleId() : std::string();
  };
  const std::function<char()> language = FLanguage;
  // Without a language function the feed's own language is used.
  source->Language = [language, feed] { return language ? language() : feed->Picture()->Language; };
  source->Clock = FOptions.Recorder.Clock;
  RegisterHistoryDocuments(documents, source);
  RegisterChartLibrary(documents);
}

}  // namespace tarvo::history
