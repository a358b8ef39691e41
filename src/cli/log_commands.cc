// /log print: the newest entries of the in-memory log store.
#include "cli/args.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "core/format.h"
#include "logging/log_store.h"

namespace quenzo::cli {

namespace {

// Used when limit is absent, does not parse, or is zero or negative: limit=0 and limit=-5 both
// list up to 50 entries.
constexpr int kDefaultLimit = 50;

// A bare /log lists too, because the verb is checked only when there is a word. The verb is
// compared exactly as it stands in req.words, without folding its case.
CommandOutput HandleLog(logging::Logger& log, const CommandRequest& req) {
  if (!req.words.empty()) {
    const std::string& verb = req.words[0];
    if (verb != "print" && verb != "pr" && verb != "show") {
      return {RedLine("Usage: /log print [limit=N] [where=filter]")};
    }
  }
  const Args args = ParseArgs(req.words.subspan(req.words.empty() ? 0 : 1));
  int limit = kDefaultLimit;
  // The cap is applied before the narrowing cast, so a limit too large for int becomes kMaxSize
  // instead of wrapping to some other number.
  if (auto n = ParseInt(args.Get("limit")); n && *n > 0) {
    limit = *n > static_cast<std::int64_t>(logging::Logger::kMaxSize) ? static_cast<int>(logging::Logger::kMaxSize)
                                                                      : static_cast<int>(*n);
  }
  // where takes precedence over filter: when both are given, filter is not read.
  const std::string filter = args.Has("where") ? args.Get("where") : args.Get("filter");
  auto entries = log.List(limit, filter);
  if (entries.empty()) {
    return {YellowLine("No log records found.")};
  }
  TableWriter t({"#", "TIME", "TOPICS", "MESSAGE"});
  for (const auto& e : entries) {
    // Messages are stored as they came, login names of strangers included:
    // they are shown with their control characters escaped.
    t.AddRow({core::Sprintf("%d", e.id), ShortStamp(e.time), Printable(e.topics), Printable(e.message)});
  }
  return {t.Render()};
}

}  // namespace

void RegisterLogCommands(Executor& executor, const ShellManagers& m) {
  // The handler keeps this raw pointer, so a logger passed in m.log must outlive the command
  // table.
  logging::Logger* log = m.log != nullptr ? m.log : &logging::GetLogger();
  executor.table().Add(
      {.path = {{"log"}}, .handler = [log](const CommandRequest& req) { return HandleLog(*log, req); }});
}

}  // namespace quenzo::cli
