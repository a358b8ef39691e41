/*
 * Answers the /log menu with a table read from the log store. AddShellCommands registers one menu
 * whose print action and "show" verb both end in LogTable, which parses the arguments, asks
 * Logger::List for matching entries and renders them. The menu keeps a pointer to the store, so
 * the store must outlive the executor.
 */
#include "logging/shell_commands.h"

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "logging/log_store.h"

namespace quenzo::logging {

namespace {

constexpr int kDefaultLimit = 50;

cli::CommandOutput LogTable(Logger& log, const cli::CommandRequest& req) {
  const cli::Args args = cli::ArgsAfterVerb(req);
  int limit = kDefaultLimit;
  // A missing, unreadable, zero or negative limit leaves 50. The cap is applied before the
  // narrowing to int, so limit=5000000000 becomes 2000 rather than overflowing.
  if (auto n = cli::ParseInt(args.Get("limit")); n && *n > 0) {
    limit =
        *n > static_cast<std::int64_t>(Logger::kMaxSize) ? static_cast<int>(Logger::kMaxSize) : static_cast<int>(*n);
  }
  // "where" wins whenever it is present; "filter" is read only without it.
  const std::string filter = args.Has("where") ? args.Get("where") : args.Get("filter");
  auto entries = log.List(limit, filter);
  if (entries.empty()) {
    return {cli::YellowLine("No log records found.")};
  }
  cli::TableWriter t({"#", "TIME", "TOPICS", "MESSAGE"});
  for (const auto& e : entries) {
    // Messages are stored as they came, login names of strangers included:
    // they are shown with their control characters escaped.
    t.AddRow({core::Sprintf("%d", e.id), cli::ShortStamp(e.time), cli::Printable(e.topics), cli::Printable(e.message)});
  }
  return {t.Render()};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Logger& log) {
  Logger* store = &log;
  const std::vector<cli::Param> params = {{"limit"}, {"where"}, {"filter"}};
  auto print = [store](const cli::CommandRequest& req) { return LogTable(*store, req); };
  cli::Menu menu{
      .print = print,
      .print_params = params,
      .verbs = {{.word = {.word = "show", .params = params},
                 .run = [print](const cli::CommandRequest& req, const cli::Args&) { return print(req); },
                 .open = true}},
      .usage = "Usage: /log print [limit=N] [where=filter]",
      .access = cli::Access::kAny,
      .help = {{.order = 5000, .path = "/log", .description = "System activity logs (print [limit=N] [where=filter])"}},
  };
  // "show" is taken as typed, as print and pr are.
  menu.verbs[0].run = [print](const cli::CommandRequest& req, const cli::Args&) {
    // Only the exact word "show" runs the listing; any other spelling that reaches this verb gets
    // the usage line.
    return req.words[0] == "show" ? print(req)
                                  : cli::CommandOutput{cli::RedLine("Usage: /log print [limit=N] [where=filter]")};
  };
  executor.table().Add(cli::MenuRow({{"log"}}, std::move(menu)));
}

}  // namespace quenzo::logging
