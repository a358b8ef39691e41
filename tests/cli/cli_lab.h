// The fixture of the command-line lab tests: the real daemon in one
// sandbox ("router", 10.77.0.1 on v0) and the clients in a peer sandbox
// (10.77.0.2 on v1), joined by veth. The peer runs quenzo-cli-lab, telnet,
// ssh and quenzo-cli against the router's command ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::cli::labtest {

inline constexpr const char* kRouter = "10.77.0.1";
using lab::kAdminPassword;
inline constexpr int kHttpPort = 8080;
inline constexpr int kTelnetPort = 8282;
inline constexpr int kSSHPort = 2222;
inline constexpr const char* kAskpass = "/tmp/askpass";

std::string ToolBinary();    // quenzo-cli-lab
std::string ClientBinary();  // quenzo-cli

// The bytes a tool run received ("received HEX" of its output).
std::string Received(const lab::ExecResult& r);
// Every run's output, for failure messages: escaped.
std::string Show(std::string_view bytes);

class CliLab : public lab::LabTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the daemon (again) with the arguments.
  void StartDaemon(std::vector<std::string> args = {"-addr", ":8080"});
  void StopDaemon();

  // A script against the Telnet-style port (or another port).
  lab::ExecResult Tcp(const std::string& script, int port = kTelnetPort);
  // A script against a program in a pseudo-terminal in the peer.
  lab::ExecResult Pty(const std::string& script, const std::vector<std::string>& program,
                      const std::vector<std::string>& env = {}, const std::string& size = "80x24");
  // The same in the background, for scripts that wait for the test's go-ahead
  // ("wait-file PATH"); Finish waits for it and gives its output. Without a
  // program the script runs against the TCP port.
  std::unique_ptr<lab::Process> Background(const std::string& script, const std::vector<std::string>& program,
                                           const std::vector<std::string>& env = {}, int port = kTelnetPort);
  std::string Finish(lab::Process& p);
  // Lets a background script go on (its "wait-file PATH").
  void GoAhead(const std::string& path) { ASSERT_TRUE(peer_->WriteFile(path, "go\n")); }

  // ssh from the peer with the password given through SSH_ASKPASS.
  std::vector<std::string> SshCommand(const std::string& user, std::vector<std::string> extra = {}) const;
  std::vector<std::string> SshEnv(const std::string& password) const;
  lab::ExecResult Ssh(const std::string& user, const std::string& password, std::vector<std::string> args);

  // quenzo-cli from the peer.
  lab::ExecResult Client(std::vector<std::string> args, const std::string& input = {});

  // The API as the administrator.
  std::string Token(const std::string& user, const std::string& password);
  lab::HttpResponse Api(std::string_view method, std::string_view path, std::string_view body = {});
  // One command run through an SSH exec request as the administrator; its
  // exit status is checked: 1 for a refusal or failure, else 0.
  std::string Run(const std::string& command);
  // The lines typed in one Telnet-style session of the user, and the answer
  // to each as plain text (no colours, no carriage returns, no echo).
  std::vector<std::string> TelnetLines(const std::string& user, const std::string& password,
                                       const std::vector<std::string>& lines);
  // Makes the account over the API.
  void AddUser(const std::string& user, const std::string& password, const std::string& role);

  std::unique_ptr<lab::Sandbox> router_;
  std::unique_ptr<lab::Sandbox> peer_;
  std::unique_ptr<lab::Daemon> daemon_;
  std::string token_;
  std::vector<std::string> daemon_args_;
  // Added to the daemon's environment by StartDaemon.
  lab::Env daemon_env_;
};

}  // namespace quenzo::cli::labtest
