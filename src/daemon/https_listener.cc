#include "daemon/https_listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "core/format.h"
#include "http/listener.h"
#include "logging/log_store.h"

namespace quenzo::daemon {

namespace {

// Puts a key pair on one connection or on a whole context.
template <class Target, class UseFn>
bool UsePair(Target* target, const certs::TLSKeyPair& pair, UseFn use) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) {
    return false;
  }
  for (const auto& c : pair.chain) {
    sk_X509_push(chain, c.get());
  }
  // The chain and the pair are up-referenced, not taken over.
  bool ok = use(target, pair.leaf.get(), pair.key.get(), chain, 1) == 1;
  sk_X509_free(chain);
  return ok;
}

}  // namespace

// Chooses the key pair of every handshake; its address is the argument of
// the context's certificate callback, so it outlives the server.
struct CertChooser {
  HttpsListener::CertificateNameFn certificate_name;
  HttpsListener::KeyPairFn load_key_pair;
  // The pair loaded when the server started.
  std::shared_ptr<const certs::TLSKeyPair> started_with;

  static int OnHandshake(SSL* ssl, void* arg) {
    auto* self = static_cast<CertChooser*>(arg);
    // Nothing here may leave an error behind for the connection to trip on.
    ERR_set_mark();
    try {
      std::string name = self->certificate_name();
      if (!name.empty()) {
        auto pair = self->load_key_pair(name);
        if (pair) {
          // The connection holds one certificate per key type; dropping them
          // all first keeps the start-up pair from being chosen over a fresh
          // pair of another key type.
          SSL_certs_clear(ssl);
          if (!UsePair(ssl, **pair, SSL_use_cert_and_key)) {
            UsePair(ssl, *self->started_with, SSL_use_cert_and_key);
          }
        }
      }
    } catch (...) {
      // A failing lookup leaves the pair loaded at start in place.
    }
    ERR_pop_to_mark();
    // Without a fresh pair the connection keeps the context's pair, the one
    // loaded when the server started; the choice never fails a handshake.
    return 1;
  }
};

struct HttpsListener::Instance {
  // Declared before the listener so that it is destroyed after it: the TLS
  // context's certificate callback points at it.
  std::unique_ptr<CertChooser> chooser;
  std::unique_ptr<http::Listener> listener;
};

struct HttpsListener::State {
  std::mutex mu;
  bool running = false;
  std::shared_ptr<Instance> current;
  // Stopped servers whose connections still finish requests.
  std::vector<std::shared_ptr<Instance>> retired;
};

HttpsListener::HttpsListener(http::Runtime& runtime, CertificateNameFn certificate_name, KeyPairFn load_key_pair,
                             api::Service handler, Options options)
    : runtime_(runtime),
      certificate_name_(std::move(certificate_name)),
      load_key_pair_(std::move(load_key_pair)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {}

HttpsListener::HttpsListener(http::Runtime& runtime, CertificateNameFn certificate_name,
                             const certs::CertManager& store, api::Service handler, Options options)
    : HttpsListener(
          runtime, std::move(certificate_name),
          [&store](std::string_view name) { return store.GetTLSCertificate(name); }, std::move(handler),
          std::move(options)) {}

HttpsListener::~HttpsListener() { Close(); }

bool HttpsListener::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void HttpsListener::ReapLocked() {
  std::erase_if(state_->retired,
                [](const std::shared_ptr<Instance>& inst) { return inst->listener->Connections() == 0; });
}

void HttpsListener::Close() {
  std::vector<std::shared_ptr<Instance>> closing;
  {
    std::lock_guard lock(state_->mu);
    if (state_->current) {
      closing.push_back(std::move(state_->current));
    }
    state_->running = false;
    for (auto& inst : state_->retired) {
      closing.push_back(std::move(inst));
    }
    state_->retired.clear();
  }
  // Every connection ends now; a handler still running finishes on its
  // worker with nothing of the server left to touch.
  for (auto& inst : closing) {
    inst->listener->Close();
  }
}

void HttpsListener::StartOrRestart(int port, bool disabled) {
  std::lock_guard lock(state_->mu);
  ReapLocked();

  // Stop what runs, giving its requests the grace; a server that failed on
  // its own has stopped accepting already.
  if (auto inst = std::move(state_->current)) {
    if (state_->running) {
      (void)inst->listener->Shutdown(options_.graceful_stop);
    }
    state_->running = false;
    if (inst->listener->Connections() > 0) {
      state_->retired.push_back(std::move(inst));  // its last requests finish there
    } else {
      inst->listener->Close();
    }
  }

  // Switched off: nothing more to do.
  if (disabled) {
    logging::Printf("[HTTPS] Web SSL (www-ssl) listener stopped");
    return;
  }

  // The certificate the service names now.
  std::string name = certificate_name_();
  if (name.empty()) {
    logging::Printf("[HTTPS] Cannot start www-ssl: no certificate configured (set certificate=<name>)");
    return;
  }

  // Its key pair, which also serves whenever a handshake cannot load one.
  auto pair = load_key_pair_(name);
  if (!pair) {
    logging::Printf("[HTTPS] Cannot start www-ssl: failed loading certificate %q: %v", name, pair.error());
    return;
  }

  // The loaded pair is the context's own; the callback replaces it per
  // handshake with a freshly loaded one.
  auto inst = std::make_shared<Instance>();
  inst->chooser = std::make_unique<CertChooser>(CertChooser{certificate_name_, load_key_pair_, *pair});
  CertChooser* chooser = inst->chooser.get();
  std::shared_ptr<const certs::TLSKeyPair> loaded = *pair;
  inst->listener =
      std::make_unique<http::Listener>(runtime_, handler_, [loaded, chooser](SSL_CTX* ctx, std::string& error) {
        if (!UsePair(ctx, *loaded, SSL_CTX_use_cert_and_key)) {
          error = certs::TakeOpenSSLError("cannot use the certificate");
          return false;
        }
        SSL_CTX_set_cert_cb(ctx, &CertChooser::OnHandshake, chooser);
        return true;
      });

  // Bind now, so that a taken port is reported at once, then serve.
  const std::string addr = core::Sprintf(":%d", port);
  std::string bind_addr = addr;
  if (!options_.host.empty()) {
    bind_addr = options_.host.find(':') != std::string::npos ? core::Sprintf("[%s]%s", options_.host, addr)
                                                             : options_.host + addr;
  }
  logging::Printf("[HTTPS] Web SSL (www-ssl) server listening on %s with certificate %q", addr, name);
  if (auto bound = inst->listener->Bind(bind_addr); !bound) {
    logging::Printf("[HTTPS] Server error: %v", bound.error());
    state_->current = std::move(inst);
    state_->running = false;
    return;
  }
  state_->current = inst;
  state_->running = true;
  std::weak_ptr<State> weak = state_;
  Instance* raw = inst.get();
  inst->listener->Start([weak, raw](const core::Error& err) {
    auto st = weak.lock();
    if (!st) {
      return;
    }
    std::lock_guard failed_lock(st->mu);
    if (st->current.get() != raw) {
      return;  // replaced or closed meanwhile: an orderly end
    }
    logging::Printf("[HTTPS] Server error: %v", err);
    st->running = false;
  });
}

}  // namespace quenzo::daemon
