#pragma once

#include <string>

#include "core/error.h"

// Internal: OpenSSL set-up shared by the WebSocket dialer and the HTTP client.
struct ssl_ctx_st;
struct ssl_st;

namespace kavo::net::detail {

// Peer verification against the system store plus an optional PEM CA file.
core::Status ConfigureClientTls(ssl_ctx_st* ctx, const std::string& ca_file);
// SNI (names only) and host name or IP address verification for one connection.
core::Status ConfigureClientHost(ssl_st* ssl, const std::string& host);
// Certificate chain and private key (PEM files) for a server.
core::Status ConfigureServerTls(ssl_ctx_st* ctx, const std::string& cert_file, const std::string& key_file);
// The most recent OpenSSL error as a short lowercase text ("" when none).
std::string LastTlsError();

}  // namespace kavo::net::detail
