/*
 * Writes the standard log and keeps its recent lines in a ring in memory. Print sends a line
 * through one spdlog logger to a distributing sink, which passes it to standard error and, once
 * GetLogger has run, to a capture sink too. That sink formats the record again, and CaptureLine
 * strips the stamp, picks the topics and calls Add. Lines printed before the first GetLogger call
 * never reach the store. Add takes the ring's lock exclusively, List takes it shared.
 */
#include "logging/log_store.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/strings.h"

namespace quenzo::logging {

QUENZO_JSON_DEFINE(LogEntry, F("id", &LogEntry::id), F("time", &LogEntry::time), F("topics", &LogEntry::topics),
                   F("message", &LogEntry::message));

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// The second sink of the standard log: formats the record exactly as the
// standard-error sink does and hands the line to the store.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(Logger& logger) : logger_(logger) {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(kPattern));
  }

 protected:
  // base_sink holds its mutex during this call, so nothing reached from here may write to the
  // standard log: that would lock the same mutex again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Never let a store problem disturb the standard log.
    try {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      CaptureLine(logger_, std::string_view(buf.data(), buf.size()));
    } catch (...) {
    }
  }
  void flush_() override {}

 private:
  Logger& logger_;
};

struct StandardLog {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
  std::shared_ptr<spdlog::logger> logger;

  StandardLog() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
    dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(err);
    logger = std::make_shared<spdlog::logger>("std", dist);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
};

StandardLog& Standard() {
  static StandardLog* log = new StandardLog();  // lives until the process ends
  return *log;
}

}  // namespace

Logger::Logger() { ring_.reserve(kMaxSize); }

void Logger::Add(std::string_view topics, std::string_view message) {
  LogEntry entry;
  entry.time = core::Time::Now();
  entry.topics.assign(topics);
  entry.message.assign(message);
  std::unique_lock lock(mu_);
  // The id is drawn under the lock, so ids rise in ring order, starting at 1. The time was taken
  // before the lock, so two racing threads can store times slightly out of order.
  entry.id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ring_.size() < kMaxSize) {
    ring_.push_back(std::move(entry));
  } else {
    // head_ is the oldest slot, so the newest entry replaces it: entry 2001 lands in slot 0 and
    // head_ moves to 1, where entry 2 is now the oldest.
    ring_[head_] = std::move(entry);
    head_ = (head_ + 1) % kMaxSize;
  }
}

std::vector<LogEntry> Logger::List(int limit, std::string_view filter) const {
  std::shared_lock lock(mu_);
  const std::size_t n = ring_.size();
  std::size_t want = (limit <= 0 || static_cast<std::size_t>(limit) > n) ? n : static_cast<std::size_t>(limit);
  std::vector<const LogEntry*> picked;
  picked.reserve(filter.empty() ? want : std::min<std::size_t>(want, 64));
  // ring_[(head_ + k) % n] is the k-th oldest entry.
  for (std::size_t k = n; k > 0 && picked.size() < want; --k) {
    // Walks from the newest entry back. With 2000 entries and head_ at 1, the first k gives (1 +
    // 1999) % 2000 = 0, the slot written last. Before the ring is full head_ is 0 and the index is
    // simply k - 1.
    const LogEntry& e = ring_[(head_ + k - 1) % n];
    if (filter.empty() || core::ContainsFoldASCII(e.topics, filter) || core::ContainsFoldASCII(e.message, filter)) {
      picked.push_back(&e);
    }
  }
  // The picks are pointers into the ring, so they are copied out while the lock is still held, in
  // reverse to give oldest first.
  std::vector<LogEntry> out;
  out.reserve(picked.size());
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    out.push_back(**it);
  }
  return out;
}

Logger& GetLogger() {
  static Logger* store = [] {
    auto* created = new Logger();  // lives until the process ends
    Standard().dist->add_sink(std::make_shared<CaptureSink>(*created));
    return created;
  }();
  return *store;
}

std::string_view ClassifyTopics(std::string_view message) {
  struct Rule {
    std::string_view words[2];
    std::string_view topics;
  };
  static constexpr Rule kRules[] = {
      {{"auth", "login"}, "auth,info"},    {{"dhcp", {}}, "dhcp,info"},
      {{"route", {}}, "route,info"},       {{"firewall", "iptables"}, "firewall,info"},
      {{"error", "fail"}, "system,error"},
  };
  for (const Rule& rule : kRules) {
    for (std::string_view word : rule.words) {
      if (!word.empty() && core::ContainsFoldASCII(message, word)) {
        return rule.topics;
      }
    }
  }
  return "system,info";
}

void CaptureLine(Logger& logger, std::string_view line) {
  std::string_view text = core::TrimSpace(line);
  if (text.empty()) {
    return;
  }
  // "YYYY/MM/DD HH:MM:SS message": drop everything up to the second space.
  if (text.size() > 20 && text[4] == '/' && text[7] == '/') {
    std::size_t first = text.find(' ');
    if (first != std::string_view::npos) {
      std::size_t second = text.find(' ', first + 1);
      if (second != std::string_view::npos) {
        text = core::TrimSpace(text.substr(second + 1));
      }
    }
  }
  logger.Add(ClassifyTopics(text), text);
}

void Print(std::string_view message) {
  // The message goes in as finished text, not as a format string, so braces in it are printed as
  // they are.
  Standard().logger->log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

void Flush() { Standard().logger->flush(); }

}  // namespace quenzo::logging
