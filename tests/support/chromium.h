#pragma once

// Debian's Chromium, headless, for WebRTC interoperability tests: raw IP
// host candidates (no mDNS names), loopback allowed, no background traffic.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "net/http.h"

namespace kavo::testsupport {

inline std::string ChromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(p)) {
      return p;
    }
  }
  return {};
}

// The command line that opens url with a fresh profile in profileDir.
inline std::vector<std::string> ChromiumCommand(const std::string& chromium, const std::string& url,
                                                const std::filesystem::path& profileDir) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--allow-loopback-in-peer-connection",
                                   "--user-data-dir=" + profileDir.string()};
  if (::geteuid() == 0) {
    argv.push_back("--no-sandbox");
  }
  argv.push_back(url);
  return argv;
}

// A test page on 127.0.0.1 (path "/") whose POSTs to "/log" arrive in Logs,
// with extra routes of the test's own. Users link kavo_net.
class BrowserPage {
 public:
  static core::Result<std::unique_ptr<BrowserPage>> Serve(std::string html, std::vector<net::Route> extra = {}) {
    std::unique_ptr<BrowserPage> page(new BrowserPage());
    core::Chan<std::string>* logs = &page->Logs;
    extra.push_back({"/", false, [html = std::move(html)](const net::HttpRequest&) -> net::RouteReply {
                       net::HttpResponse r = net::HttpResponse::Text(200, html);
                       r.content_type = "text/html; charset=utf-8";
                       return r;
                     }});
    extra.push_back({"/log", false, [logs](const net::HttpRequest& req) -> net::RouteReply {
                       logs->TrySend(req.body);
                       return net::HttpResponse::Text(200, "ok");
                     }});
    auto server = net::HttpServer::Listen("127.0.0.1:0", std::move(extra));
    if (!server) {
      return server.error();
    }
    page->server_ = std::move(*server);
    return page;
  }
  ~BrowserPage() {
    if (server_) {
      server_->Close();
    }
  }

  // "http://127.0.0.1:PORT/" followed by query.
  std::string URL(const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/" + query;
  }
  // The next line the page logged; "(nothing)" after timeout.
  std::string NextLog(core::Duration timeout) {
    std::string line;
    return Logs.Recv(line, timeout) == core::ChanStatus::kOk ? line : std::string("(nothing)");
  }

  core::Chan<std::string> Logs{64};

 private:
  BrowserPage() = default;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kavo::testsupport
