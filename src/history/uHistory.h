#pragma once
// The history of the module as the program runs it: opens the file (or a store in
// memory), starts the recorder on the module feed, and registers the documents and the
// chart library with the web server. When the file cannot be opened or written, it says
// so once (both languages, through onMessage) and the program runs on without history;
// what the file already holds is still served when it can be read.
//
// Usage (before the web server starts, after the core; destroyed before the core):
//   THistory history(core.Feed(), options, [](const THistoryMessage& m) { say(m); },
//                    [&] { return core.DataManager()->Language.load(); });
//   history.Start();
//   history.RegisterDocuments(controller.WebContext().Documents);
//
// Thread rules: construct, Start, Stop and destroy on one thread; the message sink may
// be called on the recorder's thread. The documents keep what they read alive
// themselves, so a server still answering while this object goes is safe; the feed
// (and the language function's object) must outlive the server.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/uCore_ModuleFeed.h"
#include "history/query/uHistoryJson.h"
#include "history/record/uHistoryRecorder.h"
#include "history/uHistoryMessages.h"
#include "history/uHistorySettings.h"
#include "web/uWebContext.h"

namespace tarvo::history {

struct THistoryOptions {
  enum class TMode { File, Memory };
  TMode Mode = TMode::File;
  std::string Path;  // File: the history file (empty: DefaultHistoryPath())
  THistorySettings Settings;
  TRecorderOptions Recorder;  // its KeepDays and MaxBytes come from Settings
};

class THistory {
 public:
  using TMessageSink = std::function<void(const THistoryMessage& message)>;

  THistory(tarvo::core::TModuleFeed& feed, THistoryOptions options, TMessageSink onMessage,
           std::function<char()> language);
  ~THistory();
  THistory(const THistory&) = delete;
  THistory& operator=(const THistory&) = delete;

  // False when the history is off (the message has been given).
  bool Start();
  void Stop();
  void RegisterDocuments(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents);

 private:
  struct TShared;
  void Failed(const TStoreError& error, bool whileRunning);

  tarvo::core::TModuleFeed& FFeed;
  const THistoryOptions FOptions;
  TMessageSink FOnMessage;
  std::function<char()> FLanguage;
  const std::string FPath;
  std::shared_ptr<TShared> FShared;
  std::atomic<bool> FTold{false};  // the one message has been given
  std::unique_ptr<THistoryRecorder> FRecorder;
};

}  // namespace tarvo::history
