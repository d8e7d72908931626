// The TLS side of an https address: the certificate chain and key read from
// PEM files into an OpenSSL context set up for HTTP/1.1 (TLS 1.2 and 1.3
// only, forward-secret AEAD ciphers, ALPN "http/1.1", session resumption by
// tickets and by a session cache).
//
// reload() reads the files again into a new context and swaps it in for the
// handshakes that follow; connections already set up keep the context they
// began with (OpenSSL counts its references), so none is dropped. The ticket
// keys pass to the new context, so clients keep resuming across a reload.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

// The ticket keys of a context: name, HMAC key and AES key.
constexpr size_t TICKET_KEYS_SIZE = 80;

class TlsContext {
public:
    TlsContext(std::string cert_file, std::string key_file);

    // Reads the certificate chain and key into a new context and, when both
    // are sound and belong together, puts it in place. On failure the context
    // in use stays and `error` says why.
    bool load(std::string& error);
    bool reload(std::string& error) { return load(error); }

    // The context for a new handshake; null before a successful load().
    std::shared_ptr<boost::asio::ssl::context> current() const;

    const std::string& cert_file() const { return cert_file_; }

    // The ticket keys in use (TICKET_KEYS_SIZE bytes; empty before a load),
    // and the same keys put in place in a new process, so that its clients
    // resume the sessions of the process it replaces.
    std::string ticket_keys() const;
    void use_ticket_keys(const std::string& keys);

private:
    std::string cert_file_;
    std::string key_file_;
    mutable std::mutex lock_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};
