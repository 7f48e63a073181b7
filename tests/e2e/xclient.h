#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavo::e2e {

// An X client of the test: reads the screen and draws windows on top.
class XClient {
 public:
  using WindowId = unsigned long;

  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const;

  // The root window as packed BGRA.
  std::vector<std::uint8_t> Grab(int& w, int& h);
  // A flat-coloured window (0xRRGGBB) above everything else.
  WindowId Paint(int x, int y, int w, int h, unsigned long rgb);
  void Recolour(WindowId win, unsigned long rgb);
  // Maps (raised) or unmaps a window made by Paint.
  void Show(WindowId win, bool shown);
  // Draws rows [top, top + h) of a page of text-like rows (a few colours,
  // different from row to row) into a window of size w x h.
  void DrawPage(WindowId win, int w, int h, int top);
  // Scrolls such a page by dy rows as a terminal does: moves the window's
  // content up on the server and draws only the exposed rows.
  void ScrollPage(WindowId win, int w, int h, int top, int dy);
  // Fills a window of size w x h with coloured noise (costly to code), a
  // different picture for each seed.
  void DrawNoise(WindowId win, int w, int h, unsigned seed);
  // Splits a 2560 x 720 screen into two 1280 x 720 monitors with XRandR
  // (the left one primary); false when the server cannot.
  bool SplitIntoTwoMonitors();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::e2e
