#include "vpn/component.h"

#include <cstdlib>

#include "ops/default_routes.h"
#include "ops/interfaces.h"
#include "vpn/api_handlers.h"
#include "vpn/manager.h"
#include "vpn/members.h"
#include "vpn/shell_commands.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {
namespace {

class VPNComponent final : public app::Component {
 public:
  explicit VPNComponent(ComponentOptions options)
      : options_(std::move(options)),
        runner_(options_.runner != nullptr ? *options_.runner : host::DefaultRunner()),
        netlink_(options_.netlink != nullptr ? *options_.netlink : host::DefaultNetlink()) {
    if (options_.ppp_server.default_ipsec_psk.empty()) {
      if (const char* psk = std::getenv("NORVANE_IPSEC_PSK"); psk != nullptr) {
        options_.ppp_server.default_ipsec_psk = psk;
      }
    }
  }

  std::string_view Name() const override { return "vpn"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    facade_ = std::make_unique<Manager>();
    // The files that several kinds write, each through its one writer.
    secrets_ = std::make_unique<PPPSecrets>(options_.secrets);
    xl2tpd_ = std::make_unique<Xl2tpdConf>(options_.xl2tpd_conf);

    // The kinds of this module, in the order they start. The clients only
    // load; their credentials and xl2tpd sections are handed over before
    // the PPP server's start-up writes those files, so no owner's part is
    // missing from them.
    ppp_server_ = std::make_unique<PPPServerManager>(*secrets_, *xl2tpd_, runner_, netlink_, options_.ppp_server);
    l2tp_ = std::make_unique<L2TPManager>(*xl2tpd_, ppp_server_.get(), runner_, netlink_, options_.ppp_clients);
    pptp_ = std::make_unique<PPTPManager>(*secrets_, ppp_server_.get(), runner_, netlink_, options_.ppp_clients);
    pppoe_ = std::make_unique<PPPoEManager>(*secrets_, runner_, netlink_, options_.ppp_clients);
    // A dial-out client's link is that client's, not a server's session.
    ppp_server_->SetDialOutLinks([pppoe = pppoe_.get(), pptp = pptp_.get(), l2tp = l2tp_.get()](std::string_view link) {
      return pppoe->OwnsLink(link) || pptp->OwnsLink(link) || l2tp->OwnsLink(link);
    });
    // Their files carry the lines of their PPP profile: a profile change
    // rewrites them.
    ppp_server_->AddProfileUser(*pptp_);
    ppp_server_->AddProfileUser(*l2tp_);
    // PPPoE and PPTP peers files share one folder: one name, one client.
    pppoe_->SetNameTaken([pptp = pptp_.get()](std::string_view name) { return pptp->Has(name); });
    pptp_->SetNameTaken([pppoe = pppoe_.get()](std::string_view name) { return pppoe->Has(name); });
    l2tp_->PutSections();
    pptp_->PutSecrets();
    pppoe_->PutSecrets();
    ppp_server_->ApplyAtStart();
    // From now on an L2TP server change that restarts xl2tpd brings the
    // clients' calls back (at start they dial nothing).
    ppp_server_->SetXl2tpdRestarted([l2tp = l2tp_.get()] { l2tp->DialAgain(); });
    // WireGuard loads here and brings its enabled interfaces up from
    // Listening, in the background.
    wireguard_ = std::make_unique<WireGuardManager>(runner_, netlink_, options_.wireguard);
    ipsec_ = std::make_unique<IPSecManager>(runner_, options_.ipsec);

    for (auto joined : {facade_->Join(PPPoEMember(*pppoe_)), facade_->Join(WireGuardMember(*wireguard_)),
                        facade_->Join(PPTPMember(*pptp_)), facade_->Join(L2TPMember(*l2tp_)),
                        facade_->Join(IPSecMember(*ipsec_)), facade_->Join(PPPServerMember(*ppp_server_))}) {
      if (!joined) {
        return joined;
      }
    }
    endpoints_ = {.facade = facade_.get(),
                  .wireguard = wireguard_.get(),
                  .ppp_server = ppp_server_.get(),
                  .ipsec = ipsec_.get(),
                  .pppoe = pppoe_.get(),
                  .pptp = pptp_.get(),
                  .l2tp = l2tp_.get()};
    owned_defaults_ = std::make_unique<ops::OwnedDefaultRoutes>(
        [pppoe = pppoe_.get(), pptp = pptp_.get(), l2tp = l2tp_.get()](std::string_view link) {
          return pppoe->OwnsDefaultRoute(link) || pptp->OwnsDefaultRoute(link) || l2tp->OwnsDefaultRoute(link);
        });
    assembly.Provide(*owned_defaults_);
    assembly.Provide(*facade_);
    assembly.Provide(*wireguard_);
    assembly.Provide(*ppp_server_);
    assembly.Provide(*ipsec_);
    assembly.Provide(*pppoe_);
    assembly.Provide(*pptp_);
    assembly.Provide(*l2tp_);
    return ops->get().JoinRename(kRenameRank, "vpn",
                                 [facade = facade_.get()](std::string_view old_name, std::string_view new_name) {
                                   facade->RenameInterface(old_name, new_name);
                                 });
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override {
    AddWireGuardCommands(executor, *wireguard_);
    AddPPPoECommands(executor, *pppoe_);
  }

  // Each enabled WireGuard interface is brought up in the background once
  // the daemon listens: dozens of them must not delay its first answer.
  void Listening() override { wireguard_->StartAtBoot(); }

  // In reverse order of the start. Interfaces and host daemons keep running.
  void Stop() override {
    if (ipsec_) {
      ipsec_->Stop();
    }
    if (wireguard_) {
      wireguard_->Stop();
    }
    if (pppoe_) {
      pppoe_->Stop();
      pptp_->Stop();
      l2tp_->Stop();
    }
  }

 private:
  ComponentOptions options_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  std::unique_ptr<Manager> facade_;
  std::unique_ptr<PPPSecrets> secrets_;
  std::unique_ptr<Xl2tpdConf> xl2tpd_;
  std::unique_ptr<PPPServerManager> ppp_server_;
  std::unique_ptr<L2TPManager> l2tp_;
  std::unique_ptr<PPTPManager> pptp_;
  std::unique_ptr<PPPoEManager> pppoe_;
  std::unique_ptr<ops::OwnedDefaultRoutes> owned_defaults_;
  std::unique_ptr<WireGuardManager> wireguard_;
  std::unique_ptr<IPSecManager> ipsec_;
  Endpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(ComponentOptions options) {
  return std::make_unique<VPNComponent>(std::move(options));
}

}  // namespace quenzo::vpn
