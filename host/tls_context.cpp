#include "host/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites: ECDHE key exchange with an AEAD cipher only. TLS 1.3 uses
// OpenSSL's own list, which holds nothing else.
constexpr char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char GROUPS[] = "X25519:P-256:P-384";

// The server's sessions are told apart from other servers' in the cache.
constexpr unsigned char SESSION_ID_CONTEXT[] = "quillhost";

// The newest OpenSSL error queued, as text; the queue is emptied.
std::string openssl_error(const char* what) {
    std::string text = what;
    unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return text;
}

// ALPN: the server speaks HTTP/1.1 only. A client that offers protocols but
// not this one is refused with the "no_application_protocol" alert; one that
// offers none goes on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                unsigned offered_size, void*) {
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_size, ours, sizeof ours - 1, offered, offered_size) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsContext::TlsContext(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

std::shared_ptr<ssl::context> TlsContext::current() const {
    std::lock_guard<std::mutex> hold(lock_);
    return context_;
}

bool TlsContext::load(std::string& error) {
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (!native) {
        error = openssl_error("cannot make a TLS context");
        return false;
    }
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // No compression (CRIME), no renegotiation (a client could make the
    // server redo the costly half of a handshake for ever on one connection).
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) {
        error = openssl_error("the cipher list is not supported");
        return false;
    }
    if (SSL_CTX_set1_groups_list(native, GROUPS) != 1) {
        error = openssl_error("the key exchange groups are not supported");
        return false;
    }
    // Written records are released once sent, so idle connections hold
    // little memory.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(native, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);

    if (SSL_CTX_use_certificate_chain_file(native, cert_file_.c_str()) != 1) {
        error = openssl_error(("cannot read the certificate chain " + cert_file_).c_str());
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(native, key_file_.c_str(), SSL_FILETYPE_PEM) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        error = openssl_error(("cannot read the private key " + key_file_).c_str());
        return false;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        error = openssl_error(("the key " + key_file_ + " does not belong to " + cert_file_).c_str());
        return false;
    }

    std::lock_guard<std::mutex> hold(lock_);
    if (context_) {
        // Tickets issued before the reload still resume.
        unsigned char keys[TICKET_KEYS_SIZE];
        if (SSL_CTX_get_tlsext_ticket_keys(context_->native_handle(), keys, sizeof keys) == 1)
            SSL_CTX_set_tlsext_ticket_keys(native, keys, sizeof keys);
        OPENSSL_cleanse(keys, sizeof keys);
    }
    context_ = std::move(context);
    return true;
}

std::string TlsContext::ticket_keys() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string keys(TICKET_KEYS_SIZE, '\0');
    if (!context_ ||
        SSL_CTX_get_tlsext_ticket_keys(context_->native_handle(), keys.data(), static_cast<long>(keys.size())) != 1)
        return "";
    return keys;
}

void TlsContext::use_ticket_keys(const std::string& keys) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!context_ || keys.size() != TICKET_KEYS_SIZE) return;
    std::string copy = keys;
    SSL_CTX_set_tlsext_ticket_keys(context_->native_handle(), copy.data(), static_cast<long>(copy.size()));
    OPENSSL_cleanse(copy.data(), copy.size());
}
