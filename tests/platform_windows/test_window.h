#pragma once

// A top-level window of the test program, painted in one colour, recording
// the input messages it receives. Created, pumped and destroyed on one thread.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <functional>
#include <vector>

namespace kavo::platform::win::testing {

struct Msg {
  UINT Message = 0;
  WPARAM W = 0;
  LPARAM L = 0;
};

class TestWindow {
 public:
  TestWindow(int x, int y, int w, int h, COLORREF colour);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  // Pumps messages until pred holds for the recorded list or the deadline.
  bool PumpUntil(const std::function<bool(const std::vector<Msg>&)>& pred, std::chrono::milliseconds deadline);
  const std::vector<Msg>& Messages() const { return msgs_; }
  void Clear() { msgs_.clear(); }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
  HBRUSH brush_ = nullptr;
  std::vector<Msg> msgs_;
};

}  // namespace kavo::platform::win::testing
