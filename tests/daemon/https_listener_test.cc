// The HTTPS listener's certificates: it serves with the named one and loads
// it afresh at every handshake, also while its files change.
#include "daemon/https_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/answer.h"
#include "api/event_stream.h"
#include "certs/cert_manager.h"
#include "daemon/https_listener_test_support.h"
#include "host/settings_file.h"
#include "http/runtime.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"

namespace quenzo::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testutil::TempDir;

using https_listener_test::Connect;
using https_listener_test::FreePort;
using https_listener_test::Handshake;
using https_listener_test::HttpsListenerTest;
using https_listener_test::Logged;
using https_listener_test::Peer;
using https_listener_test::PortOpen;
using https_listener_test::Slurp;
using https_listener_test::Spit;

TEST_F(HttpsListenerTest, ServesTheRoutesWithTheNamedCertificate) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  EXPECT_TRUE(
      Logged("[HTTPS] Web SSL (www-ssl) server listening on :" + std::to_string(port) + " with certificate \"web\""));

  // The CA file is needed only for verify_result; the handshake itself would also complete without
  // it.
  Peer peer = Handshake(port, ca_.cert_path);
  ASSERT_TRUE(peer.ok) << peer.error;
  EXPECT_EQ(peer.fingerprint, web_.fingerprint);
  EXPECT_EQ(peer.chain_length, 2);  // the leaf and its CA
  EXPECT_EQ(peer.verify_result, X509_V_OK);

  // Verification is off here because the certificate was checked above; this client is only after
  // the route's answer.
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello over tls");
}

TEST_F(HttpsListenerTest, EveryHandshakeLoadsTheCertificateAfresh) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  ASSERT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  // The files of "web" replaced by those of "other": served at once.
  std::string web_crt = Slurp(web_.cert_path);
  // Both originals are kept in memory so that the end of the test can put them back.
  std::string web_key = Slurp(web_.key_path);
  // Certificate and key are replaced in two steps and do not match in between; no handshake
  // happens until both are written.
  Spit(web_.cert_path, Slurp(other_.cert_path));
  Spit(web_.key_path, Slurp(other_.key_path));
  Peer replaced = Handshake(port);
  ASSERT_TRUE(replaced.ok) << replaced.error;
  EXPECT_EQ(replaced.fingerprint, other_.fingerprint);
  // "other" was created without a CA, so only the leaf is sent, against two certificates for
  // "web".
  EXPECT_EQ(replaced.chain_length, 1);

  // Unreadable files: the pair loaded at start serves.
  fs::remove(web_.key_path);
  Peer fallback = Handshake(port);
  ASSERT_TRUE(fallback.ok) << fallback.error;
  // The certificate file still holds the one of "other", so web's fingerprint can only come from
  // the pair loaded when the listener started.
  EXPECT_EQ(fallback.fingerprint, web_.fingerprint);
  // The key file exists again but does not parse, which must lead to the same fallback as a
  // missing one.
  Spit(web_.key_path, "garbage");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  // The service now names another certificate: used from the next handshake.
  SetServiceCertificate("other");
  // The files of "web" are still broken here and those of "other" untouched, so the listener must
  // have asked for the service's certificate name again.
  EXPECT_EQ(Handshake(port).fingerprint, other_.fingerprint);
  // A name that does not load, or none at all: the pair loaded at start.
  SetServiceCertificate("missing");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);
  SetServiceCertificate("");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  Spit(web_.cert_path, web_crt);
  Spit(web_.key_path, web_key);
  SetServiceCertificate("web");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);
}

TEST_F(HttpsListenerTest, HandshakesNeverFailWhileFilesChange) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  // All four texts are read before the writer starts, since later reads could catch either
  // version.
  const std::string a_crt = Slurp(web_.cert_path), a_key = Slurp(web_.key_path);
  const std::string b_crt = Slurp(other_.cert_path), b_key = Slurp(other_.key_path);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds write the pair of "other", odd rounds that of "web". Each file is replaced
    // whole, but between the two writes the certificate and key belong to different pairs, and a
    // handshake in that gap must still succeed.
    for (int i = 0; !stop.load(); ++i) {
      // Atomic replacement, as the store itself writes files.
      (void)host::WriteFileAtomic(web_.cert_path, i % 2 ? a_crt : b_crt, 0644);
      (void)host::WriteFileAtomic(web_.key_path, i % 2 ? a_key : b_key, 0600);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  std::mutex seen_mu;
  std::set<std::string> seen;
  std::atomic<int> failures{0};
  // Six threads with 25 handshakes each make 150 attempts against the changing files.
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Peer p = Handshake(port);
        if (!p.ok) {
          // Failures are counted and checked after the joins; skipping the rest keeps the empty
          // fingerprint of a failed handshake out of the set.
          ++failures;
          continue;
        }
        std::lock_guard lock(seen_mu);
        seen.insert(p.fingerprint);
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  // The writer stops only after the clients are done, so the files keep changing during all their
  // handshakes. It must be joined before its std::thread is destroyed, or the process terminates.
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  // Either certificate is fine, as timing decides which one a client meets; anything else is an
  // error.
  for (const auto& fp : seen) {
    EXPECT_TRUE(fp == web_.fingerprint || fp == other_.fingerprint) << fp;
  }
}

}  // namespace
}  // namespace quenzo::daemon
