// The in-memory log store: the last 2000 entries of the daemon's log, each
// classified into topics, for the web interface and the command shell.
//
// Every line of the standard log (Printf) goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" and, once GetLogger has been called, a copy
// is classified and stored. Log adds an entry with chosen topics to the store
// only.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/json_decl.h"
#include "core/time.h"

namespace quenzo::logging {

struct LogEntry {
  std::int64_t id = 0;
  core::Time time;
  std::string topics;
  std::string message;
};
QUENZO_JSON_DECLARE(LogEntry);

class Logger {
 public:
  static constexpr std::size_t kMaxSize = 2000;

  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends an entry with the next id and the current time; a full store
  // drops its oldest entry first.
  void Add(std::string_view topics, std::string_view message);

  // The newest entries (at most limit; all when limit <= 0) whose topics or
  // message contain the filter without regard to case, oldest first.
  std::vector<LogEntry> List(int limit, std::string_view filter) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<LogEntry> ring_;  // kMaxSize slots once full
  std::size_t head_ = 0;        // slot of the oldest entry when full
  std::atomic<std::int64_t> next_id_{0};
};

// The process's store. The first call creates it and from then on copies
// every standard-log line into it.
Logger& GetLogger();

// The topics of a standard-log message, chosen by keywords (first match wins).
std::string_view ClassifyTopics(std::string_view message);

// Stores one line as written by the standard log: trims it, removes the
// leading date and time, classifies it and adds it. Empty lines store nothing.
void CaptureLine(Logger& logger, std::string_view line);

// Writes one line to the standard log.
void Print(std::string_view message);

template <class... A>
void Printf(std::string_view fmt, const A&... args) {
  Print(core::Sprintf(fmt, args...));
}

// Adds an entry with the given topics to the store only (not to standard error).
template <class... A>
void Log(std::string_view topics, std::string_view fmt, const A&... args) {
  GetLogger().Add(topics, core::Sprintf(fmt, args...));
}

// Flushes standard error; used before the process ends.
void Flush();

}  // namespace quenzo::logging
