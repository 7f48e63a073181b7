#include "wm_state_keeper.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace kavo::e2e {
namespace {

// ICCCM WM_STATE values.
constexpr std::uint32_t kWithdrawnState = 0;
constexpr std::uint32_t kNormalState = 1;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace

struct WmStateKeeper::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  mutable std::mutex mu;
  std::set<xcb_window_t> marked;  // windows given NormalState, until unmapped; under mu

  bool mark(xcb_window_t w) {
    std::lock_guard lock(mu);
    return marked.insert(w).second;
  }
  bool unmark(xcb_window_t w) {
    std::lock_guard lock(mu);
    return marked.erase(w) != 0;
  }

  ~Conn() {
    if (c != nullptr) {
      xcb_disconnect(c);
    }
  }

  // A property change on a window that is already gone fails with an error
  // event, which the loop drops.
  void setState(xcb_window_t w, std::uint32_t state) {
    const std::uint32_t value[2] = {state, XCB_WINDOW_NONE};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, value);
  }
};

core::Result<std::unique_ptr<WmStateKeeper>> WmStateKeeper::Start(const std::string& display) {
  auto conn = std::make_unique<Conn>();
  int screenNo = 0;
  conn->c = xcb_connect(display.c_str(), &screenNo);
  if (xcb_connection_has_error(conn->c) != 0) {
    return core::Error("cannot open display " + display);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  for (int i = 0; i < screenNo && it.rem > 0; ++i) {
    xcb_screen_next(&it);
  }
  conn->root = it.data->root;
  conn->wmState = internAtom(conn->c, "WM_STATE");
  if (conn->wmState == XCB_ATOM_NONE) {
    return core::Error("no WM_STATE atom");
  }
  // Map and unmap notifications of the root's children; not a redirect, so
  // the server still maps and places windows itself.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (xcb_generic_error_t* e = xcb_request_check(
          conn->c, xcb_change_window_attributes_checked(conn->c, conn->root, XCB_CW_EVENT_MASK, &mask));
      e != nullptr) {
    std::free(e);
    return core::Error("cannot watch the root window of " + display);
  }
  // Top-level windows shown before the keeper started.
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn->c, xcb_query_tree(conn->c, conn->root), nullptr)) {
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(conn->c, xcb_get_window_attributes(conn->c, kids[i]), nullptr);
      if (a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect == 0) {
        conn->setState(kids[i], kNormalState);
        conn->mark(kids[i]);
      }
      std::free(a);
    }
    std::free(tree);
  }
  xcb_flush(conn->c);
  return std::make_unique<WmStateKeeper>(std::move(conn));
}

WmStateKeeper::WmStateKeeper(std::unique_ptr<Conn> c) : conn_(std::move(c)) {
  thread_ = std::thread([this] { run(); });
}

bool WmStateKeeper::IsNormal(unsigned long window) const {
  std::lock_guard lock(conn_->mu);
  return conn_->marked.contains(static_cast<xcb_window_t>(window));
}

WmStateKeeper::~WmStateKeeper() {
  stop_.store(true);
  thread_.join();
}

void WmStateKeeper::run() {
  xcb_connection_t* c = conn_->c;
  pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
  // Woken at least every 100 ms to see the stop flag.
  while (!stop_.load() && xcb_connection_has_error(c) == 0) {
    (void)poll(&pfd, 1, 100);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // Bit 7 marks a sent event: the synthetic unmap of a withdrawal counts too.
      switch (ev->response_type & 0x7F) {
        case XCB_MAP_NOTIFY: {
          const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
          if (m->override_redirect == 0 && conn_->mark(m->window)) {
            conn_->setState(m->window, kNormalState);
          }
          break;
        }
        case XCB_UNMAP_NOTIFY: {
          const auto* u = reinterpret_cast<const xcb_unmap_notify_event_t*>(ev);
          if (conn_->unmark(u->window)) {
            conn_->setState(u->window, kWithdrawnState);
          }
          break;
        }
        case XCB_DESTROY_NOTIFY:
          (void)conn_->unmark(reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window);
          break;
        default:
          break;  // errors of a window already gone, and the rest
      }
      std::free(ev);
    }
    xcb_flush(c);
  }
}

}  // namespace kavo::e2e
