// Runs one ACME issuance inside a lab sandbox, the way the daemon does: a
// certificate store, an HTTP listener that answers the CA's validation
// requests from the store's challenge table, and IssueLetsEncrypt with the
// CA and trust taken from NORVANE_ACME_DIRECTORY and NORVANE_ACME_CA_BUNDLE.
// Prints one JSON object: the outcome, the record, the tokens the CA asked
// for and those still in the table after the call. With --https-port it then
// serves the issued key pair over HTTPS and connects to it by the domain
// name, trusting only the CA's root fetched from --root-url.
//
//   acme_lab_tool --store DIR --domain NAME [--name N] [--staging]
//                 [--http-port P] [--refuse] [--timeout SECONDS]
//                 [--https-port P --root-url URL]
#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "core/json.h"
#include "host/settings_file.h"
#include "testing/serve.h"

using namespace quenzo;
using Json = nlohmann::json;

namespace {

struct Args {
  std::string store;
  std::string domain;
  std::string name;
  bool staging = false;
  int http_port = 0;
  bool refuse = false;  // answer every validation request with 404
  int timeout = 180;
  int https_port = 0;
  std::string root_url;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--store") {
      a.store = next();
    } else if (k == "--domain") {
      a.domain = next();
    } else if (k == "--name") {
      a.name = next();
    } else if (k == "--staging") {
      a.staging = true;
    } else if (k == "--http-port") {
      a.http_port = std::stoi(next());
    } else if (k == "--refuse") {
      a.refuse = true;
    } else if (k == "--timeout") {
      a.timeout = std::stoi(next());
    } else if (k == "--https-port") {
      a.https_port = std::stoi(next());
    } else if (k == "--root-url") {
      a.root_url = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

// Serves the issued pair over HTTPS and fetches a page from it by name,
// verifying the chain against the CA's root and the name against the
// certificate. "verified" or what failed.
std::string CheckHTTPS(certs::CertManager& store, const std::string& name, const Args& a) {
  auto pair = store.GetTLSCertificate(name);
  if (!pair) {
    return "key pair: " + pair.error().Message();
  }
  auto kp = *pair;
  httplib::SSLServer server([kp](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate(&ctx, kp->leaf.get()) != 1 || SSL_CTX_use_PrivateKey(&ctx, kp->key.get()) != 1) {
      return false;
    }
    for (const auto& c : kp->chain) {
      if (SSL_CTX_add1_chain_cert(&ctx, c.get()) != 1) {
        return false;
      }
    }
    return true;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("served", "text/plain"); });
  if (!server.bind_to_port("0.0.0.0", a.https_port)) {
    return "cannot listen on the HTTPS port";
  }
  std::thread t = testutil::Serve(server);
  std::string outcome;
  // The CA's root, fetched over its management port (trusted through the
  // same bundle as the ACME directory).
  const char* bundle = std::getenv(certs::kCABundleEnv);
  httplib::Client mgmt(a.root_url.substr(0, a.root_url.find('/', 8)));
  mgmt.set_ca_cert_path(bundle != nullptr ? bundle : "");
  mgmt.enable_server_certificate_verification(true);
  auto root = mgmt.Get(a.root_url.substr(a.root_url.find('/', 8)).c_str());
  if (!root || root->status != 200) {
    outcome = "cannot fetch the CA root";
  } else {
    const std::string root_path = a.store + "/../ca-root.pem";
    if (!host::WriteFileAtomic(root_path, root->body, 0644, 0755)) {
      outcome = "cannot write the CA root";
    } else {
      httplib::Client client("https://" + a.domain + ":" + std::to_string(a.https_port));
      client.set_ca_cert_path(root_path);
      client.enable_server_certificate_verification(true);
      auto res = client.Get("/");
      if (!res) {
        outcome = "HTTPS request failed: " + httplib::to_string(res.error());
      } else if (res->status != 200 || res->body != "served") {
        outcome = "unexpected answer " + std::to_string(res->status);
      } else {
        outcome = "verified";
      }
    }
  }
  server.stop();
  t.join();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = Parse(argc, argv);
  auto opened = certs::NewCertManager(a.store);
  if (!opened) {
    std::printf("%s\n", Json{{"ok", false}, {"error", opened.error().Message()}}.dump().c_str());
    return 1;
  }
  certs::CertManager& store = **opened;

  // The validation listener: what the daemon's public challenge path does.
  std::mutex mu;
  std::vector<std::string> asked;
  httplib::Server http;
  http.Get(R"(/\.well-known/acme-challenge/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.matches[1];
    {
      std::lock_guard lock(mu);
      asked.push_back(token);
    }
    auto ka = a.refuse ? std::nullopt : store.GetHTTP01Challenge(token);
    if (!ka) {
      res.status = 404;
      return;
    }
    res.set_content(*ka, "text/plain");
  });
  std::thread http_thread;
  if (a.http_port > 0) {
    if (!http.bind_to_port("0.0.0.0", a.http_port)) {
      std::printf("%s\n", Json{{"ok", false}, {"error", "cannot listen on the HTTP port"}}.dump().c_str());
      return 1;
    }
    // Serving before the issuance starts: a failure that comes at once must
    // not stop the listener before it runs (the stop would be lost).
    http_thread = testutil::Serve(http);
  }

  certs::LetsEncryptRequest req;
  req.name = a.name;
  req.domain = a.domain;
  req.staging = a.staging;
  req.email = "admin@" + a.domain;
  const auto started = std::chrono::steady_clock::now();
  auto rec = store.IssueLetsEncrypt(certs::IssueContext::WithTimeout(std::chrono::seconds(a.timeout)), req,
                                    certs::AcmeOptions::FromEnvironment());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  Json out;
  out["ok"] = rec.has_value();
  out["elapsed_ms"] = elapsed;
  if (rec) {
    out["record"] = Json::parse(core::json::EncodeBody(*rec));
  } else {
    out["error"] = rec.error().Message();
  }
  {
    std::lock_guard lock(mu);
    out["asked"] = asked;
    Json left = Json::array();
    for (const auto& t : asked) {
      if (store.GetHTTP01Challenge(t)) {
        left.push_back(t);
      }
    }
    out["left"] = left;
  }
  if (a.http_port > 0) {
    http.stop();
    http_thread.join();
  }
  if (rec && a.https_port > 0) {
    out["https"] = CheckHTTPS(store, rec->name, a);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
