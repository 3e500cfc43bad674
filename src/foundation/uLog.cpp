/*
 * Routes log text to one replaceable, process-wide sink. LogF formats its arguments and hands the
 * result to LogMessage, which copies the shared sink pointer under the lock and calls the sink
 * after releasing it. That copy keeps a replaced sink alive until the calls using it return. The
 * level and the sink flag are atomics, so a disabled message is turned away without locking.
 */
#include "foundation/uLog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
std::mutex gSinkLock;
std::shared_ptr<const TLogSink> gSink;
std::atomic<int> gLevel{static_cast<int>(TLogLevel::Info)};
std::atomic<bool> gHasSink{false};
}  // namespace

void SetLogSink(TLogSink sink) {
  std::shared_ptr<const TLogSink> p = sink ? std::make_shared<const TLogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> g(gSinkLock);
  gSink.swap(p);
  // Stored under the lock so that concurrent setters cannot leave the flag disagreeing with gSink.
  gHasSink.store(gSink != nullptr);
  // p now holds the old sink; it is released after the guard, outside the lock.
}

void SetLogLevel(TLogLevel minLevel) { gLevel.store(static_cast<int>(minLevel)); }
TLogLevel GetLogLevel() { return static_cast<TLogLevel>(gLevel.load()); }

bool LogEnabled(TLogLevel level) { return gHasSink.load() && static_cast<int>(level) >= gLevel.load(); }

const char* LogLevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::Debug:
      return "DEBUG";
    case TLogLevel::Info:
      return "INFO";
    case TLogLevel::Warning:
      return "WARNING";
    case TLogLevel::Error:
      return "ERROR";
  }
  return "?";
}

void LogMessage(TLogLevel level, std::string_view category, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::shared_ptr<const TLogSink> sink;
  {
    std::lock_guard<std::mutex> g(gSinkLock);
    sink = gSink;
  }
  // The sink may have been removed after LogEnabled looked at the flag.
  if (!sink) return;
  try {
    (*sink)(level, category, message);
  } catch (...) {
    // Logging never breaks the caller.
  }
}

void LogF(TLogLevel level, std::string_view category, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list ap;
  va_start(ap, format);
  // The measuring vsnprintf uses up ap, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    // One extra character for the terminator vsnprintf writes: "abc" needs 4, then is cut back to
    // 3.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap2);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  LogMessage(level, category, text);
}

TLogSink StderrLogSink() {
  return [](TLogLevel level, std::string_view category, std::string_view message) {
    std::string line = LogLevelName(level);
    line += " [";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    // One write() per line keeps lines from different threads whole.
    const char* p = line.data();
    std::size_t left = line.size();
    // write() may accept only part of the line, so the loop continues from where it stopped.
    while (left > 0) {
      const ssize_t w = ::write(STDERR_FILENO, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  };
}
