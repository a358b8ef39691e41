#include "cli/executor.h"

#include <exception>
#include <mutex>

#include "cli/args.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "logging/log_store.h"

namespace quenzo::cli {

std::string UnknownCommandLine(std::string_view line) {
  return RedLine(core::Sprintf("Unknown command or syntax error: %q. Type 'help' or '?' for command list.", line));
}

CommandOutput Executor::Execute(std::string_view line, const Actor& actor) const {
  std::string_view text = core::TrimSpace(line);
  if (text.empty()) {
    return {};
  }
  if (text.front() == '/') {
    text.remove_prefix(1);
  }
  const std::vector<std::string> words = SplitWords(text);
  if (words.empty()) {
    return {};
  }
  std::size_t consumed = 0;
  auto row = table_.Find(words, &consumed);
  if (!row) {
    return {UnknownCommandLine(text)};
  }
  if (!row->handler) {
    return {RedLine(row->unavailable)};
  }
  CommandRequest request{*row, std::span<const std::string>(words).subspan(consumed), actor, text};
  try {
    return row->handler(request);
  } catch (const std::exception& e) {
    // A handler must not take the session down with it.
    logging::Printf("[CLI] Command %q failed: %s", text, e.what());
    return {ErrorLine("Error: ", core::Error("internal error"))};
  }
}

void Executor::SetSupplier(Supplier kind, SupplierFn fn) {
  std::unique_lock lock(suppliers_mu_);
  switch (kind) {
    case Supplier::kInterfaceNames:
      interface_names_ = std::move(fn);
      break;
    case Supplier::kServiceNames:
      service_names_ = std::move(fn);
      break;
    case Supplier::kCertificateNames:
      certificate_names_ = std::move(fn);
      break;
    case Supplier::kCANames:
      ca_names_ = std::move(fn);
      break;
    case Supplier::kNone:
    case Supplier::kFixed:
      break;
  }
}

std::vector<std::string> Executor::Supply(const Node& node) const {
  SupplierFn fn;
  std::vector<std::string> fallback;
  {
    std::shared_lock lock(suppliers_mu_);
    switch (node.supplier) {
      case Supplier::kNone:
        return {};
      case Supplier::kFixed:
        return node.values;
      case Supplier::kInterfaceNames:
        fn = interface_names_;
        fallback = {"eth0", "eth1", "lo"};
        break;
      case Supplier::kServiceNames:
        fn = service_names_;
        fallback = {"www", "www-ssl", "telnet", "ssh"};
        break;
      case Supplier::kCertificateNames:
        fn = certificate_names_;
        break;
      case Supplier::kCANames:
        fn = ca_names_;
        break;
    }
  }
  if (!fn) {
    return fallback;
  }
  auto values = fn();
  return values ? std::move(*values) : fallback;
}

}  // namespace quenzo::cli
