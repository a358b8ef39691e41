#include "network/component.h"

#include <optional>

#include "network/api_handlers.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "network/shell_commands.h"
#include "ops/interfaces.h"

namespace quenzo::network {
namespace {

class InterfacesComponent final : public app::Component {
 public:
  explicit InterfacesComponent(std::string metadata_path) : metadata_path_(std::move(metadata_path)) {}

  std::string_view Name() const override { return "interfaces"; }
  // Links are read from and changed in the kernel at once, apart from the
  // start's host work (a rename reaches the other areas under their change
  // locks); the interface listing is served on the loop.
  bool AnswersDuringHostWork() const override { return true; }

  core::Result<void> Build(app::Assembly& assembly) override {
    metadata_ = std::make_unique<MetadataManager>(metadata_path_);  // loads the file
    interfaces_ = std::make_unique<Manager>(*metadata_);            // starts address restore and the sampler
    debian_ = std::make_unique<PersistenceManager>(*interfaces_);
    ops_ = std::make_unique<ops::InterfaceOps>(*interfaces_, debian_.get());
    assembly.Provide(*metadata_);
    assembly.Provide(*interfaces_);
    assembly.Provide(*debian_);
    assembly.Provide(*ops_);
    endpoints_.emplace(Endpoints{*interfaces_, *metadata_, *debian_, *ops_});
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *interfaces_, *ops_); }

  void Stop() override { interfaces_->Stop(); }

 private:
  const std::string metadata_path_;
  std::unique_ptr<MetadataManager> metadata_;
  std::unique_ptr<Manager> interfaces_;
  std::unique_ptr<PersistenceManager> debian_;
  std::unique_ptr<ops::InterfaceOps> ops_;
  std::optional<Endpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(std::string metadata_path) {
  return std::make_unique<InterfacesComponent>(std::move(metadata_path));
}

}  // namespace quenzo::network
