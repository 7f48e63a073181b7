/*
 * Checks TLS end to end by running real HTTPS and WebSocket servers on loopback and dialling them
 * with good and bad trust settings. The certificates are made once for the whole suite and shared
 * through static members, while each test starts its own pair of servers from them. A failure
 * while making certificates is stored and then reported by every test's SetUp. The tests build
 * their addresses from the port each server was given.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "net/http.h"
#include "net/ws.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A throw-away CA, a server certificate it signed for 127.0.0.1 and a
// self-signed one, made with the openssl command in a temporary folder.
class TlsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kavo-net-tls-" + core::RandomHex(6));
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before openssl reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Order matters: the third command signs the request made by the second with the CA key made
    // by the first. The last one stands apart and signs itself.
    const std::string cmds[] = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=kavo-test-ca -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req" + key + " -keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=kavo-test-server",
        "openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/srv.pem -days 2 -extfile " + d + "/ext.cnf",
        "openssl req -x509" + key + " -keyout " + d + "/self.key -out " + d +
            "/self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
    };
    for (const auto& c : cmds) {
#ifdef _WIN32
      constexpr const char* kQuiet = " >NUL 2>&1";
#else
      constexpr const char* kQuiet = " >/dev/null 2>&1";
#endif
      if (std::system((c + kQuiet).c_str()) != 0) {
        // A void static setup cannot fail a single test, so the error is kept for SetUp. Later
        // commands need earlier output, hence the early return.
        setupError_ = "openssl failed: " + c;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    signed_ = listen("srv");
    self_ = listen("self");
    ASSERT_TRUE(signed_ && self_);
  }

  // Starts a server with the certificate and key called name.pem and name.key. Port 0 lets the
  // system choose a free port, which url() reads back. ASSERT macros need a void function, so a
  // failure is recorded with EXPECT and returned as null, which SetUp then catches.
  static std::unique_ptr<HttpServer> listen(const std::string& name) {
    std::vector<Route> routes;
    routes.push_back({"/echo", false, [](const HttpRequest&) -> RouteReply {
                        return WsUpgrade{{}, true, [](WsConnPtr c, const HttpRequest&) {
                                           // Echoes until the first failed read or write, which is
                                           // how the handler ends when the client closes.
                                           while (auto m = c->Read()) {
                                             if (!c->WriteText(m->Text(), 2s)) return;
                                           }
                                         }};
                      }});
    routes.push_back(
        {"/hello", false, [](const HttpRequest&) -> RouteReply { return HttpResponse::Text(200, "hello over tls"); }});
    ServerOptions o;
    o.cert_file = (dir_ / (name + ".pem")).string();
    o.key_file = (dir_ / (name + ".key")).string();
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(routes), o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static std::string ca() { return (dir_ / "ca.pem").string(); }
  static std::string url(const std::string& scheme, const std::string& host, const HttpServer& s,
                         const std::string& path) {
    return scheme + "://" + host + ":" + std::to_string(s.Port()) + path;
  }

  static inline fs::path dir_;
  static inline std::string setupError_;
  std::unique_ptr<HttpServer> signed_, self_;
};

TEST_F(TlsFixture, ServerSignedByGivenCaIsAccepted) {
  DialOptions o;
  o.ca_file = ca();
  auto c = DialWebSocket(url("wss", "127.0.0.1", *signed_, "/echo"), o, core::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->WriteText("secret", 2s).ok());
  auto m = (*c)->Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Text(), "secret");
  (*c)->Close();

  HttpGetOptions h;
  h.ca_file = ca();
  auto r = HttpGet(url("https", "127.0.0.1", *signed_, "/hello"), h, core::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "hello over tls");
}

TEST_F(TlsFixture, UntrustedOrMismatchedCertificatesAreRefused) {
  // Each row breaks one condition of trust: no CA given, a certificate the given CA did not sign,
  // or a host that the certificate's subjectAltName does not list. Both clients must refuse every
  // row.
  struct Case {
    const char* what;
    bool selfSigned;
    bool giveCa;
    std::string host;
  };
  const Case cases[] = {
      {"test CA unknown to the system store", false, false, "127.0.0.1"},
      {"self-signed server", true, true, "127.0.0.1"},
      {"name not in the certificate", false, true, "localhost"},
  };
  for (const auto& c : cases) {
    const HttpServer& s = c.selfSigned ? *self_ : *signed_;
    DialOptions o;
    if (c.giveCa) o.ca_file = ca();
    auto d = DialWebSocket(url("wss", c.host, s, "/echo"), o, core::Context::Background());
    ASSERT_FALSE(d.ok()) << c.what;
    // Matching the text proves that the handshake failed, and not, say, the connection or the
    // upgrade.
    EXPECT_NE(d.error().Message().find("tls handshake failed"), std::string::npos)
        << c.what << ": " << d.error().Message();

    HttpGetOptions h;
    if (c.giveCa) h.ca_file = ca();
    auto r = HttpGet(url("https", c.host, s, "/hello"), h, core::Context::Background());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().Message().find("tls handshake failed"), std::string::npos)
        << c.what << ": " << r.error().Message();
  }
}

TEST_F(TlsFixture, PlainClientOnTlsPortAndBadFiles) {
  // The client sends a plain HTTP request where the server expects a TLS handshake, so the upgrade
  // cannot complete.
  auto d = DialWebSocket(url("ws", "127.0.0.1", *signed_, "/echo"), {}, core::Context::Background());
  EXPECT_FALSE(d.ok());
  ServerOptions o;
  o.cert_file = (dir_ / "srv.pem").string();
  o.key_file = (dir_ / "self.key").string();  // not the certificate's key
  // A certificate and key that do not belong together must stop the server at start, not at the
  // first client.
  auto s = HttpServer::Listen("127.0.0.1:0", {}, o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("tls:", 0), 0u) << s.error().Message();
  DialOptions missing;
  // The server is the one the first test accepts with ca.pem; here the named CA file does not
  // exist, so the dial must fail.
  missing.ca_file = (dir_ / "absent.pem").string();
  EXPECT_FALSE(DialWebSocket(url("wss", "127.0.0.1", *signed_, "/echo"), missing, core::Context::Background()).ok());
}

}  // namespace
}  // namespace kavo::net
