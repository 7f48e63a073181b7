#include "rtc/peer.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "protocol/session.h"
#include "rtc/route.h"
#include "rtc/trim.h"

namespace kavo::rtc::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Offers, answers and descriptions complete within milliseconds; this only
// bounds a stack that stopped answering.
constexpr std::chrono::seconds kPromiseTimeout{10};
// Remote candidates held before the answer; a browser sends a handful.
constexpr std::size_t kMaxPendingCandidates = 256;

// Reads a monotonic clock, so changing the system time cannot make a peer look silent.
std::int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

// Takes ownership of err: the message is copied before the error is freed. A null err gives the
// fallback text.
core::Error gerror(GError* err, std::string_view fallback) {
  core::Error e(err != nullptr && err->message != nullptr ? std::string(err->message) : std::string(fallback));
  g_clear_error(&err);
  return e;
}

struct PromiseWaiter {
  core::Event done;
};

// Emits an asynchronous webrtcbin request and waits for its reply; the reply
// structure (a copy, may be null) or the stack's error.
core::Result<std::unique_ptr<GstStructure, decltype(&gst_structure_free)>> awaitPromise(
    const std::function<void(GstPromise*)>& emit) {
  using Reply = std::unique_ptr<GstStructure, decltype(&gst_structure_free)>;
  auto waiter = std::make_shared<PromiseWaiter>();
  // The promise owns this heap-held reference and deletes it through its destroy callback, so the
  // waiter stays valid even if the reply arrives after the time-out below.
  auto holder = std::make_unique<std::shared_ptr<PromiseWaiter>>(waiter);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        // A copy: the waiter may drop the promise (and the holder) as soon
        // as done is set.
        auto w = *static_cast<std::shared_ptr<PromiseWaiter>*>(data);
        w->done.Set();
      },
      holder.release(), [](gpointer data) { delete static_cast<std::shared_ptr<PromiseWaiter>*>(data); });
  emit(promise);
  // After the time-out the promise is interrupted, which makes GStreamer discard a late reply
  // instead of storing it.
  if (!waiter->done.WaitFor(kPromiseTimeout)) {
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    return core::Error("webrtc operation timed out");
  }
  // The change callback also fires for an interrupted or expired promise, so being woken does not
  // yet mean there is a reply.
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    return core::Error("webrtc operation interrupted");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  // The reply belongs to the promise and goes away with it, hence the copy before the unref.
  Reply copy(reply != nullptr ? gst_structure_copy(reply) : nullptr, &gst_structure_free);
  gst_promise_unref(promise);
  // webrtcbin reports a failed request as an ordinary reply holding an "error" field, so a replied
  // promise can still be a failure.
  if (copy && gst_structure_has_field(copy.get(), "error")) {
    GError* err = nullptr;
    gst_structure_get(copy.get(), "error", G_TYPE_ERROR, &err, nullptr);
    return gerror(err, "webrtc operation failed");
  }
  return copy;
}

// IPv4 addresses of the interfaces that are up, loopback included.
std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface without an address has a null ifa_addr, which must be tested before its
      // family is read.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_UP) == 0) {
        continue;
      }
      char buf[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
    freeifaddrs(list);
  }
  // Also covers a failed getifaddrs, so the result has at least one entry.
  if (std::find(out.begin(), out.end(), "127.0.0.1") == out.end()) {
    out.emplace_back("127.0.0.1");
  }
  return out;
}

// "stun:host:port" as the stack's "stun://host:port"; empty when the list has
// no STUN entry.
std::string stunServer(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    if (u.rfind("stun:", 0) == 0) {
      std::string rest = u.substr(5);
      if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
      }
      return "stun://" + rest;
    }
  }
  return {};
}

bool hasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// Returns a new reference the caller must release, or null. A null obj is accepted, so lookups can
// be chained and a missing link simply yields null down the line.
template <typename T>
T* getObject(gpointer obj, const char* property) {
  if (obj == nullptr || !hasProperty(obj, property)) {
    return nullptr;
  }
  T* out = nullptr;
  g_object_get(obj, property, &out, nullptr);
  return out;
}

// The route label of the selected candidate pair: SCTP transport -> DTLS
// transport -> ICE transport -> its stream.
std::string resolveSelectedRoute(GstElement* webrtc) {
  // This default stands whenever a transport, the agent or the selected pair is not available yet.
  std::string label(protocol::kRouteP2PUDP);
  auto* sctp = getObject<GstWebRTCSCTPTransport>(webrtc, "sctp-transport");
  auto* dtls = getObject<GstWebRTCDTLSTransport>(sctp, "transport");
  auto* ice = getObject<GstWebRTCICETransport>(dtls, "transport");
  auto* stream = getObject<GstWebRTCICEStream>(ice, "stream");
  auto* agent = getObject<GstWebRTCICE>(webrtc, "ice-agent");
  if (stream != nullptr && agent != nullptr) {
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote) && local != nullptr && remote != nullptr &&
        local->type != nullptr && remote->type != nullptr) {
      label = routeForPair(local->type, remote->type, remote->ipaddr != nullptr ? remote->ipaddr : "");
    }
    // Freed outside the success branch, because one side may be set even when the pair as a whole
    // was unusable.
    if (local != nullptr) {
      gst_webrtc_ice_candidate_stats_free(local);
    }
    if (remote != nullptr) {
      gst_webrtc_ice_candidate_stats_free(remote);
    }
  }
  // Drops the references that getObject handed out; the stack keeps its own.
  for (gpointer o : {static_cast<gpointer>(agent), static_cast<gpointer>(stream), static_cast<gpointer>(ice),
                     static_cast<gpointer>(dtls), static_cast<gpointer>(sctp)}) {
    if (o != nullptr) {
      gst_object_unref(o);
    }
  }
  return label;
}

}  // namespace

// These labels travel to the far side and are matched there by text, so both ends must agree on
// them.
std::string_view ChannelLabel(Channel c) {
  switch (c) {
    case Channel::kVideo:
      return "video";
    case Channel::kMouse:
      return "mouse";
    case Channel::kControl:
      return "control";
  }
  return "";
}

// Searches through ChannelLabel rather than a second table, so the two directions cannot drift
// apart. The match is exact and case-sensitive.
std::optional<Channel> ChannelByLabel(std::string_view label) {
  for (Channel c : {Channel::kVideo, Channel::kMouse, Channel::kControl}) {
    if (ChannelLabel(c) == label) {
      return c;
    }
  }
  return std::nullopt;
}

// State shared between the stack's threads and the peer. Signal connections hold the Link
// strongly, but the Link holds the peer weakly, so a connected handler does not keep the peer
// alive.
struct Link {
  std::weak_ptr<Peer> peer;
  std::shared_ptr<Strand> strand = std::make_shared<Strand>();
  // Starts at creation time, so a peer that never hears anything is timed from build.
  std::atomic<std::int64_t> lastHeardNs{nowNs()};
  std::array<core::Event, kChannels> channelClosed;

  void heard() { lastHeardNs.store(nowNs()); }
  void post(std::function<void(Peer&)> fn) {
    // The weak pointer is locked when the work runs, not when it is queued; work for a peer that
    // has gone is dropped, and a running one keeps the peer alive until it returns.
    strand->Post([weak = peer, fn = std::move(fn)] {
      if (auto p = weak.lock()) {
        fn(*p);
      }
    });
  }
};

// GStreamer signal handlers: they run on the stack's threads, touch only the
// Link and queue the work onto the peer's strand.
struct Signals {
  struct ChannelRef {
    std::shared_ptr<Link> link;
    Channel channel;
  };

  // Gives each connection its own heap copy of data, deleted by GLib when the closure goes away.
  // Data must be the very type the handler casts its pointer to: a shared_ptr to Link for the
  // element's signals, a ChannelRef for the channel ones.
  template <typename Data, typename Handler>
  static void connect(gpointer obj, const char* signal, Handler handler, Data data) {
    g_signal_connect_data(
        obj, signal, G_CALLBACK(handler), std::make_unique<Data>(std::move(data)).release(),
        [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, GConnectFlags(0));
  }

  static Link& link(gpointer data) { return **static_cast<std::shared_ptr<Link>*>(data); }

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (candidate == nullptr || *candidate == '\0') {
      return;  // end of gathering
    }
    // The string is copied because the signal's argument is valid only during the call.
    link(data).post([mline, c = std::string(candidate)](Peer& p) { p.handleLocalCandidate(mline, c); });
  }

  static void onConnectionState(GObject* obj, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    // Read here rather than on the strand, so the handler gets the state as it was at the
    // notification, even if it changes again meanwhile.
    g_object_get(obj, "connection-state", &state, nullptr);
    link(data).post([state](Peer& p) { p.handleConnectionState(static_cast<int>(state)); });
  }

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
    gchar* label = nullptr;
    g_object_get(dc, "label", &label, nullptr);
    const auto c = ChannelByLabel(label != nullptr ? label : "");
    g_free(label);
    if (!c) {
      return;
    }
    auto& l = link(data);
    // The signal only lends dc; this extra reference is the one adoptChannel stores.
    gst_object_ref(dc);
    // Queued ahead of anything wire may post, so the slot is filled before the channel is reported
    // open.
    l.post([dc, ch = *c](Peer& p) { p.adoptChannel(dc, ch); });
    wire(*static_cast<std::shared_ptr<Link>*>(data), dc, *c);
  }

  // Handlers of one channel; reports it open when it already is.
  static void wire(const std::shared_ptr<Link>& l, GstWebRTCDataChannel* dc, Channel c) {
    connect(dc, "on-open", onOpen, ChannelRef{l, c});
    connect(dc, "on-close", onClose, ChannelRef{l, c});
    connect(dc, "on-message-string", onString, ChannelRef{l, c});
    connect(dc, "on-message-data", onData, ChannelRef{l, c});
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Read after the handlers are connected, so an opening in between is not missed. It may then
    // be reported twice, which handleOpen tolerates.
    g_object_get(dc, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      l->heard();
      l->post([c](Peer& p) { p.handleOpen(c); });
    }
  }

  static ChannelRef& ref(gpointer data) { return *static_cast<ChannelRef*>(data); }

  static void onOpen(GstWebRTCDataChannel*, gpointer data) {
    auto& r = ref(data);
    r.link->heard();
    r.link->post([c = r.channel](Peer& p) { p.handleOpen(c); });
  }
  static void onClose(GstWebRTCDataChannel*, gpointer data) {
    auto& r = ref(data);
    // Set directly on the stack's thread: teardown may be waiting for it, at a point where the
    // strand has already been quiesced.
    r.link->channelClosed[static_cast<std::size_t>(r.channel)].Set();
    r.link->post([c = r.channel](Peer& p) { p.handleChannelClosed(c); });
  }
  static void onString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    auto& r = ref(data);
    r.link->heard();
    r.link->post([c = r.channel, text = std::string(str != nullptr ? str : "")](Peer& p) {
      // Tested when the work runs, so messages still queued when the peer closes are not
      // delivered.
      if (!p.Closed()) {
        p.onText(c, text);
      }
    });
  }
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto& r = ref(data);
    r.link->heard();
    gsize size = 0;
    const auto* ptr = static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
    // Copies the bytes, which belong to the GBytes. A null GBytes leaves a null pointer and size
    // 0, giving an empty buffer.
    r.link->post([c = r.channel, buf = std::vector<std::uint8_t>(ptr, ptr + size)](Peer& p) {
      if (!p.Closed()) {
        p.onBinary(c, buf);
      }
    });
  }
};

Peer::Peer() = default;

// Covers a peer that was dropped without Close; after Close, teardown returns at once. The slots'
// channel references and the pipeline are released here and not in teardown, so those pointers
// stay valid for as long as the peer exists.
Peer::~Peer() {
  closed_.store(true);
  ready_.store(false);
  teardown(false);
  for (auto*& dc : channels_) {
    if (dc != nullptr) {
      gst_object_unref(dc);
      dc = nullptr;
    }
  }
  if (pipeline_ != nullptr) {
    gst_object_unref(pipeline_);
  }
}

core::Status Peer::build(const std::vector<std::string>& iceServers) {
  if (auto st = InitStack(); !st) {
    return st;
  }
  settings_ = CurrentSettings();
  link_ = std::make_shared<Link>();
  link_->peer = weak_from_this();
  route_ = std::string(protocol::kRouteP2PUDP);

  pipeline_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline_);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc_ == nullptr || !gst_bin_add(GST_BIN(pipeline_), webrtc_)) {
    return core::Error("webrtc stack unavailable: webrtcbin");
  }
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (auto stun = stunServer(iceServers.empty() ? settings_.DefaultICEServers : iceServers); !stun.empty()) {
    g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
  }
  if (auto* ice = getObject<GstWebRTCICE>(webrtc_, "ice-agent")) {
    if (hasProperty(ice, "ice-tcp")) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    if (hasProperty(ice, "ice-udp")) {
      g_object_set(ice, "ice-udp", TRUE, nullptr);
    }
    // No UPnP port mapping on the LAN's router: host addresses only.
    if (auto* agent = getObject<GObject>(ice, "agent")) {
      if (hasProperty(agent, "upnp")) {
        g_object_set(agent, "upnp", FALSE, nullptr);
      }
      g_object_unref(agent);
    }
    const auto addrs = settings_.GatherAddresses.empty() ? localIPv4Addresses() : settings_.GatherAddresses;
    for (const auto& addr : addrs) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &added);
    }
    gst_object_unref(ice);
  }
  Signals::connect(webrtc_, "on-ice-candidate", Signals::onIceCandidate, link_);
  Signals::connect(webrtc_, "notify::connection-state", Signals::onConnectionState, link_);
  Signals::connect(webrtc_, "on-data-channel", Signals::onDataChannel, link_);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return core::Error("webrtc stack failed to start");
  }
  return core::Ok();
}

void Peer::watchSilence() {
  if (Closed()) {
    return;
  }
  link_->heard();
  auto ticker = StartTicker([link = std::weak_ptr<Link>(link_)] {
    if (auto l = link.lock()) {
      l->post([](Peer& p) { p.checkSilence(); });
    }
  });
  // The first tick may close the peer (on the strand) before this returns.
  std::lock_guard lock(mu_);
  if (!tornDown_.load()) {
    ticker_ = std::move(ticker);
  }
}

core::Status Peer::createChannel(Channel c, bool ordered, int maxRetransmits) {
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, ordered, nullptr);
  // A negative maxRetransmits leaves the option out, which means no limit on resending; 0 means a
  // single attempt.
  if (maxRetransmits >= 0) {
    gst_structure_set(opts, "max-retransmits", G_TYPE_INT, maxRetransmits, nullptr);
  }
  GstWebRTCDataChannel* dc = nullptr;
  const std::string label(ChannelLabel(c));
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &dc);
  gst_structure_free(opts);
  if (dc == nullptr) {
    return core::Errorf("webrtc: cannot create data channel {:?}", label);
  }
  // The signal returned a reference, and adoptChannel takes it over. It comes before wire so that
  // the slot is filled by the time an opening is reported.
  adoptChannel(dc, c);
  Signals::wire(link_, dc, c);
  return core::Ok();
}

// Takes over the caller's reference without adding one. A channel already in the slot is released,
// which is why users of a slot take their own reference under mu_.
void Peer::adoptChannel(GstWebRTCDataChannel* dc, Channel c) {
  std::lock_guard lock(mu_);
  auto& slot = channels_[static_cast<std::size_t>(c)];
  if (slot != nullptr) {
    gst_object_unref(slot);
  }
  slot = dc;
}

// Creates the description, installs it as the local one and returns its text. It blocks for two
// stack replies, each bounded by kPromiseTimeout.
core::Result<std::string> Peer::createLocal(bool offer) {
  const char* create = offer ? "create-offer" : "create-answer";
  auto reply = awaitPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, create, nullptr, p); });
  if (!reply) {
    return reply.error();
  }
  GstWebRTCSessionDescription* desc = nullptr;
  if (!*reply ||
      !gst_structure_get(reply->get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                         nullptr) ||
      desc == nullptr) {
    return core::Errorf("webrtc: no {} created", offer ? "offer" : "answer");
  }
  // The outcome is examined only after desc has been read and freed, so the error path does not
  // leak it.
  auto set = awaitPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-local-description", desc, p); });
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp(text != nullptr ? text : "");
  g_free(text);
  {
    std::lock_guard lock(mu_);
    // The first media section is enough because the max-bundle policy puts everything on one
    // transport. The ICE user fragment may stand at session level instead, hence the fallback.
    const GstSDPMedia* media = gst_sdp_message_get_media(desc->sdp, 0);
    const gchar* mid = media != nullptr ? gst_sdp_media_get_attribute_val(media, "mid") : nullptr;
    const gchar* ufrag = media != nullptr ? gst_sdp_media_get_attribute_val(media, "ice-ufrag") : nullptr;
    if (ufrag == nullptr) {
      ufrag = gst_sdp_message_get_attribute_val(desc->sdp, "ice-ufrag");
    }
    localMid_ = mid != nullptr ? mid : "";
    localUfrag_ = ufrag != nullptr ? ufrag : "";
  }
  gst_webrtc_session_description_free(desc);
  if (!set) {
    return set.error();
  }
  return sdp;
}

core::Status Peer::applyRemote(std::string_view sdp, bool offer) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  const std::string text(sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return core::Error("webrtc: invalid SDP");
  }
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return core::Error("webrtc: SDP without a media section");
  }
  // The description takes ownership of msg, so from here on freeing desc frees both.
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  auto set = awaitPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p); });
  gst_webrtc_session_description_free(desc);
  if (!set) {
    return set.error();
  }
  std::vector<std::pair<unsigned, std::string>> pending;
  {
    // Setting the flag and taking the list in one locked step means a concurrent AddICECandidate
    // either lands in this batch or goes straight to the stack; none is stranded in the list.
    // After a failed set the flag stays false and candidates keep being held.
    std::lock_guard lock(mu_);
    remoteDescSet_ = true;
    pending.swap(pendingCands_);
  }
  for (const auto& [mline, cand] : pending) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
  }
  return core::Ok();
}

// Accepts the JSON form browsers produce. Closed peers and empty input count as success, so late
// or end-of-gathering signals are harmless to the caller; malformed JSON is an error.
core::Status Peer::AddICECandidate(std::string_view candidateJSON) {
  if (Closed() || candidateJSON.empty()) {
    return core::Ok();
  }
  // The false argument turns off exceptions, so bad input comes back as a discarded value.
  auto j = nlohmann::json::parse(candidateJSON, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return core::Error("invalid ICE candidate JSON");
  }
  std::string candidate;
  unsigned mline = 0;
  if (auto it = j.find("candidate"); it != j.end()) {
    if (!it->is_string()) {
      return core::Error("invalid ICE candidate JSON: candidate is not a string");
    }
    candidate = it->get<std::string>();
  }
  // A missing or null index means media section 0. Negative numbers and fractions such as -1 or
  // 0.5 fail the unsigned test and are refused.
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return core::Error("invalid ICE candidate JSON: sdpMLineIndex is not an unsigned number");
    }
    mline = it->get<unsigned>();
  }
  const std::string trimmed(trimSpace(candidate));
  if (trimmed.empty()) {
    return core::Ok();
  }
  {
    std::lock_guard lock(mu_);
    if (!remoteDescSet_) {
      // With 256 already held, a further candidate is dropped, yet the caller still gets Ok.
      if (pendingCands_.size() < kMaxPendingCandidates) {
        pendingCands_.emplace_back(mline, trimmed);
      }
      return core::Ok();
    }
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, trimmed.c_str());
  return core::Ok();
}

std::string Peer::candidateJSON(unsigned mline, const std::string& candidate) {
  std::string mid;
  std::string ufrag;
  {
    std::lock_guard lock(mu_);
    mid = localMid_;
    ufrag = localUfrag_;
  }
  std::string_view text = candidate;
  // Strips the SDP attribute prefix: "a=candidate:1 ..." becomes "candidate:1 ...", the form
  // browsers expect.
  if (text.rfind("a=", 0) == 0) {
    text.remove_prefix(2);
  }
  nlohmann::ordered_json j;
  j["candidate"] = std::string(text);
  j["sdpMid"] = mid;
  j["sdpMLineIndex"] = mline;
  j["usernameFragment"] = ufrag;
  return j.dump();
}

void Peer::handleLocalCandidate(unsigned mline, const std::string& candidate) {
  if (Closed()) {
    return;
  }
  std::string json = candidateJSON(mline, candidate);
  {
    std::lock_guard lock(mu_);
    // Until releaseLocalCandidates has run, the far side may not have the description these
    // candidates belong to.
    if (!localSignalled_) {
      heldLocalCands_.push_back(std::move(json));
      return;
    }
  }
  signalCandidate(json);
}

void Peer::releaseLocalCandidates() {
  std::vector<std::string> held;
  {
    // Flag and list change together, so a candidate is either in this batch or signalled directly
    // by handleLocalCandidate. The callbacks run after the unlock, since the owner may call back
    // into methods that take mu_, such as Route.
    std::lock_guard lock(mu_);
    localSignalled_ = true;
    held.swap(heldLocalCands_);
  }
  for (const auto& json : held) {
    if (!Closed()) {
      signalCandidate(json);
    }
  }
}

// Being connected only updates the route; readiness depends on the channels. A disconnected state
// falls to the default because ICE can recover from it, and checkSilence ends the peer if it does
// not.
void Peer::handleConnectionState(int state) {
  switch (static_cast<GstWebRTCPeerConnectionState>(state)) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      refreshRoute();
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      Close();
      break;
    default:
      break;
  }
}

void Peer::handleOpen(Channel c) {
  {
    std::lock_guard lock(mu_);
    auto& open = open_[static_cast<std::size_t>(c)];
    // on-open and the state check in wire can both report the same opening.
    if (open) {
      return;
    }
    open = true;
  }
  if (c != Channel::kMouse) {
    readyCheck();
  }
}

void Peer::handleChannelClosed(Channel c) {
  {
    std::lock_guard lock(mu_);
    open_[static_cast<std::size_t>(c)] = false;
  }
  // Losing video or control ends the whole connection, while a closed mouse channel is only marked
  // as such.
  if (c != Channel::kMouse) {
    Close();
  }
}

void Peer::refreshRoute() {
  if (tornDown_.load()) {
    return;
  }
  // Resolved without holding mu_, as it goes through several stack objects; the lock covers just
  // the assignment.
  std::string r = resolveSelectedRoute(webrtc_);
  std::lock_guard lock(mu_);
  route_ = std::move(r);
}

void Peer::readyCheck() {
  if (Closed()) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Runs once for each of the two channels; the first to open stops here, and the second goes
    // on.
    if (!open_[static_cast<std::size_t>(Channel::kVideo)] || !open_[static_cast<std::size_t>(Channel::kControl)]) {
      return;
    }
  }
  refreshRoute();
  bool expected = false;
  // The exchange lets a single caller through, so notifyReady fires at most once. Closed is read
  // again because Close may have begun while the route was being resolved.
  if (!ready_.compare_exchange_strong(expected, true) || Closed()) {
    return;
  }
  notifyReady(Route());
}

std::string Peer::Route() const {
  std::lock_guard lock(mu_);
  return route_.empty() ? std::string(protocol::kRouteP2PUDP) : route_;
}

void Peer::checkSilence() {
  if (Closed()) {
    return;
  }
  // Only channel openings and incoming messages count as being heard; data sent by this side does
  // not keep the peer alive.
  const auto silent = std::chrono::nanoseconds(nowNs() - link_->lastHeardNs.load());
  if (silent > settings_.SilenceTimeout) {
    Close();
  }
}

void Peer::Close(bool notify) {
  // The exchange picks one closer; everybody else takes the branch below and repeats none of the
  // work.
  if (closed_.exchange(true)) {
    // A second caller returns once the first Close (OnClose included) is
    // over, unless it is that Close calling back or a callback the first
    // Close is waiting for.
    if (closer_.load() != std::this_thread::get_id() && !(link_ && link_->strand->RunningHere())) {
      closeDone_.WaitFor(kPromiseTimeout);
    }
    return;
  }
  closer_.store(std::this_thread::get_id());
  // Remembered because OnClose is due only to an owner whose peer had become ready.
  const bool wasReady = ready_.exchange(false);
  // A handler already running finishes before Close goes on; later ones see
  // closed_ and call nobody.
  if (link_) {
    link_->strand->Quiesce();
  }
  teardown(true);
  if (wasReady && notify) {
    std::call_once(closeNotif_, [this] { notifyClose(); });
  }
  // Set after notifyClose, so callers waiting above return only when OnClose has finished.
  closeDone_.Set();
}

// Closes the channels first so that the far side learns of it at once (the
// connection itself is not noticed gone before the far side's time-out), then
// stops the pipeline.
void Peer::teardown(bool waitForChannels) {
  if (tornDown_.exchange(true)) {
    return;
  }
  std::shared_ptr<void> ticker;
  {
    std::lock_guard lock(mu_);
    ticker.swap(ticker_);
  }
  ticker.reset();
  std::array<GstWebRTCDataChannel*, kChannels> chans{};
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < kChannels; ++i) {
      if (channels_[i] != nullptr) {
        chans[i] = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channels_[i]));
      }
    }
  }
  const auto deadline = Clock::now() + settings_.ChannelCloseWait;
  std::array<bool, kChannels> closing{};
  for (std::size_t i = 0; i < kChannels; ++i) {
    if (chans[i] == nullptr) {
      continue;
    }
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(chans[i], "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      gst_webrtc_data_channel_close(chans[i]);
      closing[i] = true;
    }
  }
  for (std::size_t i = 0; i < kChannels; ++i) {
    if (closing[i] && waitForChannels && link_) {
      link_->channelClosed[i].WaitUntil(deadline);
    }
    if (chans[i] != nullptr) {
      gst_object_unref(chans[i]);
    }
  }
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }
}

// The slot stays filled. The resulting on-close signal leads to handleChannelClosed, so closing
// video or control this way takes the whole peer down.
void Peer::closeChannel(Channel c) {
  GstWebRTCDataChannel* dc = nullptr;
  {
    std::lock_guard lock(mu_);
    dc = channels_[static_cast<std::size_t>(c)];
    if (dc == nullptr) {
      return;
    }
    gst_object_ref(dc);
  }
  gst_webrtc_data_channel_close(dc);
  gst_object_unref(dc);
}

bool Peer::hasChannel(Channel c) const {
  std::lock_guard lock(mu_);
  // Tells whether a channel was ever stored, not whether it is usable; isOpen answers that.
  return channels_[static_cast<std::size_t>(c)] != nullptr;
}

bool Peer::isOpen(Channel c) const {
  std::lock_guard lock(mu_);
  return open_[static_cast<std::size_t>(c)];
}

std::uint64_t Peer::bufferedAmount(Channel c) const {
  GstWebRTCDataChannel* dc = nullptr;
  {
    std::lock_guard lock(mu_);
    dc = channels_[static_cast<std::size_t>(c)];
    if (dc == nullptr) {
      // A missing channel counts as having nothing buffered, which leaves it to the send itself to
      // report the error.
      return 0;
    }
    gst_object_ref(dc);
  }
  guint64 amount = 0;
  g_object_get(dc, "buffered-amount", &amount, nullptr);
  gst_object_unref(dc);
  return amount;
}

core::Status Peer::sendText(Channel c, std::string_view text, const core::Error& nilErr) {
  GstWebRTCDataChannel* dc = nullptr;
  {
    std::lock_guard lock(mu_);
    dc = channels_[static_cast<std::size_t>(c)];
    if (dc == nullptr) {
      return nilErr;
    }
    // Keeps the channel alive through the send, which runs without mu_ so that other methods are
    // not held up.
    gst_object_ref(dc);
  }
  // The send needs a null-terminated string, which a string_view does not guarantee.
  const std::string s(text);
  GError* err = nullptr;
  const bool ok = gst_webrtc_data_channel_send_string_full(dc, s.c_str(), &err);
  gst_object_unref(dc);
  if (!ok) {
    return gerror(err, "webrtc send failed");
  }
  return core::Ok();
}

core::Status Peer::sendBinary(Channel c, std::span<const std::uint8_t> data, const core::Error& nilErr) {
  GstWebRTCDataChannel* dc = nullptr;
  {
    std::lock_guard lock(mu_);
    dc = channels_[static_cast<std::size_t>(c)];
    if (dc == nullptr) {
      return nilErr;
    }
    gst_object_ref(dc);
  }
  // g_bytes_new copies the data, so the caller may reuse its buffer as soon as this returns;
  // sendVideo does so with its fragments.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const bool ok = gst_webrtc_data_channel_send_data_full(dc, bytes, &err);
  g_bytes_unref(bytes);
  gst_object_unref(dc);
  if (!ok) {
    return gerror(err, "webrtc send failed");
  }
  return core::Ok();
}

}  // namespace kavo::rtc::detail
