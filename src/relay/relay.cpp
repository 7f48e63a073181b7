#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/context.h"
#include "core/crypto.h"
#include "core/log.h"
#include "net/http.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "relay/files.h"
#include "relay/hub.h"
#include "relay/limits.h"
#include "relay/outbox.h"

namespace kavo::relay {

namespace {

std::string queryValue(const net::Query& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

// A WebSocket connection behind the hub's Peer: an outbound queue drained
// by asynchronous writes. The thread that queues into an idle queue starts
// the first write; each write's completion (on a network thread) starts the
// next, so no thread waits on a connection and none is woken per message.
// A frame for many viewers is one buffer that all their writes share.
//
// A viewer's link also keeps what waits unsent in the kernel to about
// kUnsentTime of the rate its writes complete at, so that a slow viewer's
// picture is not seconds behind in socket buffers.
class Link final : public Peer, public std::enable_shared_from_this<Link> {
 public:
  Link(net::WsConnPtr conn, OutboxLimits limits, core::Duration write_timeout, bool pace)
      : conn_(std::move(conn)), box_(limits), write_timeout_(write_timeout), pace_(pace) {
    if (pace_) {
      conn_->SetUnsentLimit(unsent_);
    }
  }
  ~Link() override { Finish(); }

  PushResult Send(OutMsg m) override {
    const PushResult r = box_.Push(std::move(m));
    if (r == PushResult::kQueued) {
      kick();
    }
    return r;
  }
  void CloseAfterFlush(std::uint16_t code, std::string reason) override {
    box_.PushClose(code, std::move(reason));
    kick();
  }
  void Abort(std::uint16_t code, std::string reason) override {
    box_.Abort();
    conn_->CloseWithCode(code, reason);
  }
  void SetReadLimit(std::size_t bytes) override { conn_->SetReadLimit(bytes); }
  bool Backlogged() const override { return box_.Backlogged(); }
  void DropDeltas() override { box_.DropDroppable(); }
  // The viewer's "hello" announced copy tiles.
  void SetCopyTiles() { box_.SetCopyTiles(true); }
  void OnEssentialWritten(std::function<void()> fn) override {
    std::lock_guard lock(handler_mu_);
    on_essential_written_ = std::move(fn);
  }

  // Ends the connection; writes still in flight fail.
  void Finish() {
    box_.Abort();
    conn_->Close();
  }

  std::uint64_t Dropped() const { return box_.Dropped(); }
  // Nothing queued or being written.
  bool Idle() const { return box_.Idle(); }
  const net::WsConnPtr& Conn() const { return conn_; }

 private:
  void kick() {
    if (box_.Claim()) {
      drain();
    }
  }

  // The drainer: hands the next message to the connection and returns; the
  // write's completion continues.
  void drain() {
    OutMsg m;
    while (box_.Next(m)) {
      if (m.kind == OutMsg::Kind::kClose) {
        conn_->CloseWithCode(m.close_code, m.close_reason);
        box_.Written();
        continue;
      }
      const auto type = m.kind == OutMsg::Kind::kText ? net::WsMessageType::kText : net::WsMessageType::kBinary;
      writing_bytes_ = m.data ? m.data->size() : 0;
      writing_essential_ = m.kind == OutMsg::Kind::kBinary && !m.droppable;
      write_start_ = core::Clock::now();
      conn_->WriteAsync(type, std::move(m.data), write_start_ + write_timeout_,
                        [self = shared_from_this()](core::Status s) { self->written(s); });
      return;
    }
  }

  void written(const core::Status& s) {
    box_.Written();
    if (!s) {
      box_.Abort();
      conn_->Close();
      return;
    }
    if (pace_) {
      pace(writing_bytes_, core::Clock::now() - write_start_);
    }
    if (writing_essential_) {
      std::function<void()> fn;
      {
        std::lock_guard lock(handler_mu_);
        fn = on_essential_written_;
      }
      if (fn) {
        fn();
      }
    }
    drain();
  }

  // A write completes once the kernel has room for it, so while the viewer
  // is the bottleneck the bytes per second of write time are its rate; when
  // it is not, the estimate only runs high, which costs nothing.
  void pace(std::size_t bytes, core::Duration took) {
    sample_bytes_ += bytes;
    sample_time_ += took;
    // A fast viewer's writes take almost no time: its bytes end the sample.
    if (sample_time_ < kPaceSample && sample_bytes_ < static_cast<std::size_t>(kMaxUnsent)) {
      return;
    }
    const double rate = static_cast<double>(sample_bytes_) / std::chrono::duration<double>(sample_time_).count();
    sample_bytes_ = 0;
    sample_time_ = {};
    box_.SetDelayBytes(static_cast<std::size_t>(
        std::min(rate * std::chrono::duration<double>(kQueueTime).count(), static_cast<double>(kMaxUnsent))));
    const double want = std::clamp(rate * std::chrono::duration<double>(kUnsentTime).count(),
                                   static_cast<double>(kMinUnsent), static_cast<double>(kMaxUnsent));
    // Only changes of a quarter or more, so a steady rate makes no calls.
    if (want > unsent_ * 1.25 || want < unsent_ * 0.75) {
      unsent_ = static_cast<int>(want);
      conn_->SetUnsentLimit(unsent_);
    }
  }

  // 30 ms of a 2 Mbit/s viewer is 8 KB: what waits unsent is not much more
  // than a frame in flight, and the viewer's next keyframe is asked for as
  // late (so as fresh) as its link allows. 100 ms held its change-to-picture
  // at 602 / 868 ms p50 / p95, 30 ms at 351 / 723 ms (slow_viewer_bench over
  // tbf, with the clicks it made before they were at random times).
  static constexpr core::Duration kUnsentTime = std::chrono::milliseconds(30);
  // Deltas queue rather than replace one another up to this much of the
  // viewer's rate (25 KB at 2 Mbit/s: a click's delta of a few KB gets
  // through without a repair); beyond it the waiting frames are trimmed.
  // Trimming from 30 ms instead changed nothing measurable (slow viewer
  // change-to-picture p50 / p95 394 / 488 ms against 355 / 482 ms,
  // slow_viewer_bench over tbf, medians of 3 runs): the bytes then wait in
  // the shaped link instead.
  static constexpr core::Duration kQueueTime = std::chrono::milliseconds(100);
  static constexpr core::Duration kPaceSample = std::chrono::milliseconds(200);
  static constexpr int kMinUnsent = 8 << 10;
  static constexpr int kMaxUnsent = 4 << 20;

  const net::WsConnPtr conn_;
  Outbox box_;
  const core::Duration write_timeout_;
  const bool pace_;
  std::mutex handler_mu_;  // guards on_essential_written_
  std::function<void()> on_essential_written_;
  // The drainer's: one write at a time.
  int unsent_ = 64 << 10;  // until the first measurement
  std::size_t writing_bytes_ = 0;
  bool writing_essential_ = false;
  core::Clock::time_point write_start_{};
  std::size_t sample_bytes_ = 0;
  core::Duration sample_time_{};
};

// A host's frame that reports, when it is released, how long it took from
// being read to its last holder letting go.
using Observer = std::shared_ptr<const std::function<void(core::Duration)>>;

struct TimedFrame {
  TimedFrame(std::vector<std::uint8_t> data, Observer observer)
      : bytes(std::move(data)), read_at(core::Clock::now()), observer(std::move(observer)) {}
  ~TimedFrame() { (*observer)(core::Clock::now() - read_at); }
  TimedFrame(const TimedFrame&) = delete;
  TimedFrame& operator=(const TimedFrame&) = delete;

  const std::vector<std::uint8_t> bytes;
  const core::Clock::time_point read_at;
  const Observer observer;  // kept by every frame: frames may outlive the server
};

}  // namespace

struct RelayServer::Impl {
  explicit Impl(RelayOptions o)
      : opt(std::move(o)),
        hub(HubSettings{
            .max_viewers = opt.max_viewers,
            .max_waiting = opt.max_waiting,
            .max_waiting_per_ip = opt.max_waiting_per_ip,
            .id_grace = opt.id_grace,
            .join_burst = opt.join_burst,
            .join_per_second = opt.join_per_second,
            .pin = {.id_budget = opt.pin_id_budget,
                    .window = opt.pin_window,
                    .address_budget = opt.pin_address_budget,
                    .backoff = {.free_failures = opt.pin_free_failures,
                                .base_delay = opt.pin_base_delay,
                                .max_delay = opt.pin_max_delay,
                                .forget = opt.pin_forget}},
            .waiting_message_bytes = opt.waiting_message_bytes,
            .host_message_bytes = opt.max_message_bytes,
            .keyframe_interval = opt.keyframe_interval,
            .repair_interval = opt.repair_interval,
        }),
        conns(opt.max_conns_per_ip) {
    if (!opt.web_root.empty()) {
      web.emplace(opt.web_root);
    }
    if (!opt.releases_dir.empty()) {
      releases.emplace(opt.releases_dir);
    }
    if (opt.forward_observer) {
      observer = std::make_shared<const std::function<void(core::Duration)>>(opt.forward_observer);
    }
  }

  // One budget for what all connections of an address hold in partly read messages.
  std::shared_ptr<net::ReadBudget> budgetFor(const std::string& ip) {
    std::lock_guard lock(mu);
    auto& weak = budgets[ip];
    auto b = weak.lock();
    if (!b) {
      b = std::make_shared<net::ReadBudget>(opt.max_read_bytes_per_ip);
      weak = b;
    }
    if (budgets.size() > 4 * live.size() + 1024) {
      std::erase_if(budgets, [](auto& kv) { return kv.second.expired(); });
    }
    return b;
  }

  net::WsOptions wsOptions(bool host, const std::string& ip) {
    net::WsOptions w;
    // A viewer may send more once admitted (Hub raises its limit).
    w.read_limit = host ? opt.max_message_bytes : opt.waiting_message_bytes;
    w.idle_timeout = opt.idle_timeout;
    w.message_window = opt.message_window;
    w.min_read_rate = opt.min_read_rate;
    w.budget = budgetFor(ip);
    w.tcp.no_delay = true;
    return w;
  }

  std::shared_ptr<Link> newLink(const net::WsConnPtr& conn, bool host) {
    OutboxLimits lim = host ? OutboxLimits{opt.host_queue_messages, opt.host_queue_bytes}
                            : OutboxLimits{opt.viewer_queue_messages, opt.viewer_queue_bytes, opt.late_video};
    auto link = std::make_shared<Link>(conn, lim, opt.write_timeout, /*pace=*/!host);
    std::lock_guard lock(mu);
    live.insert(link);
    return link;
  }

  // The connection has ended.
  void retire(const std::shared_ptr<Link>& link, const std::string& ip) {
    conns.Release(ip);
    {
      std::lock_guard lock(mu);
      live.erase(link);
      dropped += link->Dropped();
    }
    link->Finish();
  }

  bool admitConn(const net::WsConnPtr& conn, const std::string& ip) {
    if (!conns.Acquire(ip)) {
      core::Logf("[relay] connection from {} refused: too many connections", ip);
      conn->CloseWithCode(kCloseRateLimited, "too many connections");
      return false;
    }
    return true;
  }

  // Host connections run on the network threads like viewers: registration
  // never blocks, and each message's callback reads the next.
  void onHost(const net::WsConnPtr& conn, const net::HttpRequest& req) {
    const std::string ip = req.remote_ip;
    if (!admitConn(conn, ip)) {
      return;
    }
    auto link = newLink(conn, true);
    HostHello hello;
    hello.code = queryValue(req.query, "code");
    hello.name = queryValue(req.query, "name");
    hello.os = queryValue(req.query, "os");
    hello.type = queryValue(req.query, "type");
    hello.token = queryValue(req.query, "token");
    hello.pin = queryValue(req.query, "pin");
    hello.replace = queryValue(req.query, "replace") == "1";
    hello.ip = ip;
    chains.Add(1);
    auto host = hub.RegisterHost(hello, link);
    if (!host) {
      // Refused and closing: the read sees the end.
      conn->ReadAsync([this, link, ip](core::Result<net::WsMessage>) {
        retire(link, ip);
        chains.Done();
      });
      return;
    }
    readHost(link, host, ip);
  }

  void readHost(const std::shared_ptr<Link>& link, const Hub::HostRef& host, const std::string& ip) {
    link->Conn()->ReadAsync([this, link, host, ip](core::Result<net::WsMessage> msg) {
      if (!msg) {
        hub.HostClosed(host);
        retire(link, ip);
        chains.Done();
        return;
      }
      if (msg->IsText()) {
        hub.HostText(host, msg->Text());
      } else {
        hub.HostBinary(host, hostFrame(std::move(msg->data)));
      }
      readHost(link, host, ip);
    });
  }

  // With a forwarding observer, the frame's bytes report when their last
  // holder (the last viewer's write) lets go of them.
  Bytes hostFrame(std::vector<std::uint8_t> data) {
    if (!observer) {
      return std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    }
    auto timed = std::make_shared<const TimedFrame>(std::move(data), observer);
    return Bytes(timed, &timed->bytes);
  }

  struct ViewerConn {
    std::shared_ptr<Link> link;
    ViewerHello hello;
    Hub::ViewerRef ref;  // touched only by the read chain, one callback at a time
    int before_hello = 0;
    std::atomic<bool> greeted{false};
    core::Context hello_ctx = core::Context::Background();
  };

  void onViewer(const net::WsConnPtr& conn, const net::HttpRequest& req) {
    if (!admitConn(conn, req.remote_ip)) {
      return;
    }
    auto vc = std::make_shared<ViewerConn>();
    vc->link = newLink(conn, false);
    vc->hello.code = queryValue(req.query, "code");
    vc->hello.name = queryValue(req.query, "viewer");
    vc->hello.pin = queryValue(req.query, "pin");
    vc->hello.ip = req.remote_ip;
    vc->hello_ctx = core::Context::WithTimeout(core::Context::Background(), opt.hello_timeout);
    chains.Add(1);
    std::weak_ptr<ViewerConn> weak = vc;
    vc->hello_ctx.OnDone([weak] {
      if (auto v = weak.lock(); v && !v->greeted.load()) {
        v->link->Abort(kClosePolicy, "no hello");
      }
    });
    readViewer(vc);
  }

  void readViewer(const std::shared_ptr<ViewerConn>& vc) {
    vc->link->Conn()->ReadAsync([this, vc](core::Result<net::WsMessage> msg) {
      if (!msg) {
        vc->greeted.store(true);
        vc->hello_ctx.Cancel();
        if (vc->ref) {
          hub.ViewerClosed(vc->ref);
        }
        retire(vc->link, vc->hello.ip);
        chains.Done();
        return;
      }
      if (vc->ref) {
        if (msg->IsText()) {
          hub.ViewerText(vc->ref, msg->Text());
        } else {
          hub.ViewerBinary(vc->ref, std::make_shared<const std::vector<std::uint8_t>>(std::move(msg->data)));
        }
      } else if (!vc->greeted.load()) {
        greet(*vc, *msg);
      }
      // A refused viewer is closing; reading on sees the end of its connection.
      readViewer(vc);
    });
  }

  // Before "hello" nothing is forwarded; after it the viewer joins its host.
  void greet(ViewerConn& vc, const net::WsMessage& msg) {
    protocol::ControlMessage m;
    if (msg.IsText()) {
      if (auto parsed = protocol::ParseControlMessage(msg.Text(), HelloLimits(opt.waiting_message_bytes))) {
        m = std::move(*parsed);
      }
    }
    if (m.Type != "hello") {
      if (++vc.before_hello > 16) {
        vc.link->Abort(kClosePolicy, "no hello");
      }
      return;
    }
    vc.greeted.store(true);
    vc.hello_ctx.Cancel();
    ViewerHello hello = vc.hello;
    if (hello.code.empty()) {
      hello.code = m.Code;
    }
    if (!m.ViewerName.empty()) {
      hello.name = m.ViewerName;
    }
    if (protocol::HasCapability(m, protocol::cap::kCopyTile)) {
      vc.link->SetCopyTiles();
    }
    vc.ref = hub.JoinViewer(hello, vc.link);
  }

  net::RouteReply upgrade(const net::HttpRequest& req, bool host) {
    if (conns.Count(req.remote_ip) >= opt.max_conns_per_ip) {
      return net::HttpResponse::Text(429, "too many connections\n");
    }
    net::WsUpgrade up;
    up.options = wsOptions(host, req.remote_ip);
    up.own_thread = false;
    if (host) {
      up.on_conn = [this](net::WsConnPtr c, const net::HttpRequest& r) { onHost(c, r); };
    } else {
      up.on_conn = [this](net::WsConnPtr c, const net::HttpRequest& r) { onViewer(c, r); };
    }
    return up;
  }

  std::vector<net::Route> routes() {
    std::vector<net::Route> rs;
    rs.push_back({"/ws/host", false, [this](const net::HttpRequest& r) { return upgrade(r, true); }});
    rs.push_back({"/ws/viewer", false, [this](const net::HttpRequest& r) { return upgrade(r, false); }});
    rs.push_back({"/api/version", false, [this](const net::HttpRequest& r) -> net::RouteReply {
                    if (!releases) {
                      return net::HttpResponse::Text(404, "no releases\n");
                    }
                    return releases->Version(r);
                  }});
    rs.push_back({"/downloads/", true, [this](const net::HttpRequest& r) -> net::RouteReply {
                    if (!releases) {
                      return net::HttpResponse::Text(404, "not found\n");
                    }
                    return releases->Download(r);
                  }});
    rs.push_back({"/", true, [this](const net::HttpRequest& r) -> net::RouteReply {
                    if (web) {
                      return web->Serve(r);
                    }
                    if (r.path == "/") {
                      return net::HttpResponse::Text(200, "kavo relay\n");
                    }
                    return net::HttpResponse::Text(404, "not found\n");
                  }});
    return rs;
  }

  RelayOptions opt;
  Observer observer;  // opt.forward_observer, shared with the frames
  Hub hub;
  ConnCounter conns;
  std::optional<StaticFiles> web;
  std::optional<Releases> releases;
  std::unique_ptr<net::HttpServer> http;
  core::WaitGroup chains;  // read chains still running on the network threads
  mutable std::mutex mu;   // guards live, budgets, dropped, started, closed
  std::set<std::shared_ptr<Link>> live;
  std::map<std::string, std::weak_ptr<net::ReadBudget>> budgets;  // by address
  std::uint64_t dropped = 0;
  bool started = false;
  bool closed = false;
};

RelayServer::RelayServer(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RelayServer::~RelayServer() { Close(); }

core::Result<int> RelayServer::Start() {
  // The random source's one-time set-up runs here, on the caller's thread,
  // rather than on a network thread that outlives the library's own cleanup.
  (void)core::RandomHex(1);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->closed) {
      return core::Error("relay already started");
    }
    impl_->started = true;
  }
  net::ServerOptions so;
  so.cert_file = impl_->opt.tls_cert;
  so.key_file = impl_->opt.tls_key;
  auto srv = net::HttpServer::Listen(impl_->opt.listen, impl_->routes(), so);
  if (!srv) {
    return core::Error::Wrap("relay listen", srv.error());
  }
  impl_->http = std::move(*srv);
  core::Logf("[relay] listening on {}{}", impl_->http->Address(), so.cert_file.empty() ? "" : " (TLS)");
  return static_cast<int>(impl_->http->Port());
}

void RelayServer::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      return;
    }
    impl_->closed = true;
  }
  impl_->hub.Shutdown();
  if (impl_->http) {
    // Give the farewells up to a second to go out before the connections are cut.
    const auto deadline = core::Clock::now() + std::chrono::seconds(1);
    while (core::Clock::now() < deadline) {
      bool idle = true;
      {
        std::lock_guard lock(impl_->mu);
        for (auto& l : impl_->live) {
          idle = idle && l->Idle();
        }
      }
      if (idle) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl_->http->Close();
    // Every connection is down now; their last read callbacks are on the way.
    if (!impl_->chains.WaitFor(std::chrono::seconds(5))) {
      core::Logf("[relay] connections did not finish in time");
    }
  }
  std::set<std::shared_ptr<Link>> rest;
  {
    std::lock_guard lock(impl_->mu);
    rest.swap(impl_->live);
  }
  for (auto& l : rest) {
    l->Finish();
  }
  if (impl_->http) {
    core::Logf("[relay] stopped");
  }
}

int RelayServer::Port() const { return impl_->http ? static_cast<int>(impl_->http->Port()) : 0; }

RelayCounts RelayServer::Counts() const {
  const HubCounts h = impl_->hub.Counts();
  RelayCounts c;
  c.hosts = h.hosts;
  c.viewers = h.viewers;
  c.admitted = h.admitted;
  std::lock_guard lock(impl_->mu);
  c.connections = static_cast<int>(impl_->live.size());
  c.dropped_frames = impl_->dropped;
  for (auto& l : impl_->live) {
    c.dropped_frames += l->Dropped();
  }
  return c;
}

}  // namespace kavo::relay
