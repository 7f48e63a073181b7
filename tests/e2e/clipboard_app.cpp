#include "clipboard_app.h"

#include "platform/linux/x11_clipboard.h"

namespace kavo::e2e {

ClipboardApp::ClipboardApp(const std::string& display) {
  platform::x11::X11Clipboard::Options opts;
  opts.DisplayName = display;
  auto clip = platform::x11::X11Clipboard::Open(opts);
  if (clip) {
    clip_ = std::move(*clip);
  }
}

ClipboardApp::~ClipboardApp() = default;

bool ClipboardApp::ok() const { return clip_ != nullptr; }

bool ClipboardApp::Copy(const std::string& text) { return clip_->SetText(text).ok(); }

std::string ClipboardApp::Paste() {
  auto text = clip_->GetText();
  return text ? *text : std::string();
}

}  // namespace kavo::e2e
