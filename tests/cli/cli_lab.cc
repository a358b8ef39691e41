#include "cli_lab.h"

#include <chrono>
#include <thread>

namespace quenzo::cli::labtest {

using namespace std::chrono_literals;

std::string ToolBinary() { return QUENZO_CLI_LAB_TOOL; }
std::string ClientBinary() { return QUENZO_CLIENT_BINARY; }

std::string Received(const lab::ExecResult& r) {
  auto at = r.output.rfind("received ");
  if (at == std::string::npos) {
    return {};
  }
  std::string hex = r.output.substr(at + 9);
  hex = hex.substr(0, hex.find('\n'));
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Show(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void CliLab::SetUp() {
  lab::LabTest::SetUp();
  if (IsSkipped() || HasFailure()) {
    return;
  }
  router_ = std::make_unique<lab::Sandbox>("cli-r");
  peer_ = std::make_unique<lab::Sandbox>("cli-p");
  auto linked = router_->Link("v0", *peer_, "v1", "10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(linked.Ok()) << linked.Describe();
  ASSERT_TRUE(peer_->WriteFile(kAskpass, "#!/bin/sh\necho \"$QUENZO_LAB_PASSWORD\"\n", 0755));
  StartDaemon();
}

void CliLab::TearDown() {
  daemon_.reset();
  peer_.reset();
  router_.reset();
}

void CliLab::StartDaemon(std::vector<std::string> args) {
  daemon_args_ = args;
  lab::Env env = daemon_env_;
  env["NORVANE_ADMIN_PASSWORD"] = kAdminPassword;
  daemon_ = std::make_unique<lab::Daemon>(*router_, lab::DaemonOptions{.args = std::move(args), .env = env});
  ASSERT_TRUE(daemon_->WaitForPort(kHttpPort)) << daemon_->Output();
  token_.clear();
}

void CliLab::StopDaemon() {
  if (daemon_) {
    daemon_->Stop();
    daemon_.reset();
  }
}

lab::ExecResult CliLab::Tcp(const std::string& script, int port) {
  return peer_->Exec({ToolBinary(), "tcp", kRouter, std::to_string(port), "-"}, {.timeout = 90s, .input = script});
}

lab::ExecResult CliLab::Pty(const std::string& script, const std::vector<std::string>& program,
                            const std::vector<std::string>& env, const std::string& size) {
  std::vector<std::string> argv = {ToolBinary(), "pty", "-", "--size", size};
  for (const auto& e : env) {
    argv.push_back("--env");
    argv.push_back(e);
  }
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return peer_->Exec(argv, {.timeout = 120s, .input = script});
}

std::unique_ptr<lab::Process> CliLab::Background(const std::string& script, const std::vector<std::string>& program,
                                                 const std::vector<std::string>& env, int port) {
  static int n = 0;
  const std::string path = "/tmp/script-" + std::to_string(++n);
  EXPECT_TRUE(peer_->WriteFile(path, script));
  std::vector<std::string> argv = {lab::SandboxScript(), "exec", peer_->Name(), "--", ToolBinary()};
  if (program.empty()) {
    argv.insert(argv.end(), {"tcp", kRouter, std::to_string(port), path});
  } else {
    argv.insert(argv.end(), {"pty", path});
    for (const auto& e : env) {
      argv.push_back("--env");
      argv.push_back(e);
    }
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
  }
  return std::make_unique<lab::Process>(lab::Process::Options{
      .argv = argv, .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}});
}

std::string CliLab::Finish(lab::Process& p) {
  auto status = p.Wait(120s);
  EXPECT_TRUE(status.has_value()) << "the script did not end: " << p.Output();
  return p.Stdout();
}

std::vector<std::string> CliLab::SshCommand(const std::string& user, std::vector<std::string> extra) const {
  std::vector<std::string> argv = {"ssh",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "PubkeyAuthentication=no",
                                   "-p",
                                   std::to_string(kSSHPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(user + "@" + kRouter);
  return argv;
}

std::vector<std::string> CliLab::SshEnv(const std::string& password) const {
  return {std::string("SSH_ASKPASS=") + kAskpass, "SSH_ASKPASS_REQUIRE=force", "QUENZO_LAB_PASSWORD=" + password};
}

lab::ExecResult CliLab::Ssh(const std::string& user, const std::string& password, std::vector<std::string> args) {
  std::vector<std::string> argv = SshCommand(user);
  argv.insert(argv.end(), args.begin(), args.end());
  lab::Env env;
  for (const auto& kv : SshEnv(password)) {
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  return peer_->Exec(argv, {.timeout = 60s, .merge_stderr = false, .env = env});
}

lab::ExecResult CliLab::Client(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), ClientBinary());
  return peer_->Exec(args, {.timeout = 60s, .input = input, .merge_stderr = false});
}

std::string CliLab::Token(const std::string& user, const std::string& password) {
  return lab::Login(*router_, user, password, kHttpPort);
}

lab::HttpResponse CliLab::Api(std::string_view method, std::string_view path, std::string_view body) {
  if (token_.empty()) {
    token_ = Token("admin", kAdminPassword);
  }
  return lab::ApiClient(*router_, token_, kHttpPort).Do(method, path, body);
}

std::string CliLab::Run(const std::string& command) {
  auto r = Ssh("admin", kAdminPassword, {command});
  // Every answer that opens in red is a refusal or failure, and exits 1.
  const bool failed = r.output.starts_with("\x1b[31m");
  EXPECT_EQ(r.exit, failed ? 1 : 0) << command << ": " << r.Describe() << r.error;
  return r.output;
}

std::vector<std::string> CliLab::TelnetLines(const std::string& user, const std::string& password,
                                             const std::vector<std::string>& lines) {
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out;
  };
  std::string script = "timeout 60\nexpect login: \nsend " + escaped(user) + "\\r\nexpect Password: \nsend " +
                       escaped(password) + "\\r\nexpect ] > \n";
  for (const auto& l : lines) {
    script += "send " + escaped(l) + "\\r\nexpect ] > \n";
  }
  script += "send quit\\r\nwait-close\n";
  auto r = Tcp(script);
  EXPECT_TRUE(r.Ok()) << r.output << "\n" << Show(Received(r));
  // The bytes without Telnet commands, colours and carriage returns.
  const std::string raw = Received(r);
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == 0xFF && i + 2 < raw.size()) {
      i += 2;
    } else if (raw[i] != '\r') {
      text += raw[i];
    }
  }
  std::string plain;
  bool esc = false;
  for (char c : text) {
    if (esc) {
      esc = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    } else if (c == '\x1b') {
      esc = true;
    } else {
      plain += c;
    }
  }
  // After each prompt: the echoed line, then the answer up to the next prompt.
  std::vector<std::string> answers;
  std::size_t at = plain.find("] > ");
  while (at != std::string::npos && answers.size() < lines.size()) {
    std::size_t start = plain.find('\n', at);
    if (start == std::string::npos) {
      break;
    }
    std::size_t next = plain.find("] > ", start);
    std::string answer = plain.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    // The next prompt's "[user@host", on a line of its own, is not the answer's.
    if (next != std::string::npos) {
      const std::size_t last = answer.rfind('\n');
      answer.erase(last == std::string::npos ? 0 : last + 1);
    }
    answers.push_back(answer);
    at = next;
  }
  answers.resize(lines.size());
  return answers;
}

void CliLab::AddUser(const std::string& user, const std::string& password, const std::string& role) {
  auto r = Api("POST", "/api/users",
               core::json::DumpBody(core::json::Value{{"username", user}, {"password", password}, {"role", role}}));
  ASSERT_EQ(r.status, 201) << r.body;
}

}  // namespace quenzo::cli::labtest
