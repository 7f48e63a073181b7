/*
 * Fills a folder with short-lived certificates for TLS tests by running the openssl command line:
 * a CA, a server certificate signed by it, and a separate self-signed one. The commands depend on
 * their order, since signing reads the CA files and the request made before it.
 */
#include "test_ca.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace kavo::testsupport {

core::Status MakeTestCA(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Errorf("create {}: {}", dir.string(), ec.message());
  // The signing command reads this through -extfile, so the server certificate names the loopback
  // address.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  const std::string d = dir.string();
  // -nodes leaves the keys unencrypted, so openssl never stops to ask for a passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmds[] = {
      "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj /CN=kavo-test-ca -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + key + " -keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=kavo-test-server",
      "openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
          "/srv.pem -days 2 -extfile " + d + "/ext.cnf",
      "openssl req -x509" + key + " -keyout " + d + "/self.key -out " + d +
          "/self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
  };
  for (const auto& c : cmds) {
#ifdef _WIN32
    constexpr const char* kQuiet = " >NUL 2>&1";
#else
    constexpr const char* kQuiet = " >/dev/null 2>&1";
#endif
    if (std::system((c + kQuiet).c_str()) != 0) return core::Errorf("openssl failed: {}", c);
  }
  return core::Ok();
}

}  // namespace kavo::testsupport
