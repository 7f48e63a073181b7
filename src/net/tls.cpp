/*
 * Sets up OpenSSL contexts and connections and turns OpenSSL failures into short error texts. A
 * client needs two steps: the context decides which issuers are trusted, then each connection is
 * told which host to expect before its handshake. A server loads its chain and key in one call.
 * Set-up stops at the first failing step, whose text comes from OpenSSL's per-thread error queue.
 */
#include "net/tls.h"

#include <algorithm>
#include <cctype>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavo::net::detail {
namespace {

core::Error tlsError(const std::string& prefix) {
  std::string detail = LastTlsError();
  return core::Error(detail.empty() ? prefix : prefix + ": " + detail);
}

}  // namespace

// Takes the oldest queued error and clears the rest, so that they do not show up in a later
// failure.
std::string LastTlsError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : "tls error";
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

core::Status ConfigureClientTls(ssl_ctx_st* ctx, const std::string& ca_file) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // On a client this makes the handshake fail on an untrusted chain; the host name is checked
  // through ConfigureClientHost.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return tlsError("tls: no system trust store");
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    return tlsError("tls: cannot load ca file");
  }
  return core::Ok();
}

core::Status ConfigureClientHost(ssl_st* ssl, const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is checked against the certificate's IP entries, without SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return core::Ok();
  // The failed IP attempt may leave an error that a later tlsError would report.
  ERR_clear_error();
  // A "*" must stand for a whole label of the name, not part of one.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return tlsError("tls: bad host name");
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return tlsError("tls: cannot set server name");
  return core::Ok();
}

core::Status ConfigureServerTls(ssl_ctx_st* ctx, const std::string& cert_file, const std::string& key_file) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) return tlsError("tls: cannot load certificate");
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tlsError("tls: cannot load private key");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return tlsError("tls: key does not match certificate");
  return core::Ok();
}

}  // namespace kavo::net::detail
