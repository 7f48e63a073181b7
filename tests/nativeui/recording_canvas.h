/*
 * Keeps texts and fills in drawing order so that tests can check a paint without a window system;
 * lines and circles leave no trace, and the free functions at the end search the hit boxes that a
 * paint returns.
 */
#pragma once

// A canvas that records what is drawn, with text 7 pixels per byte wide.

#include <string>
#include <vector>

#include "nativeui/kit.h"

namespace kavo::nativeui::testing {

class RecordingCanvas : public Canvas {
 public:
  struct Text {
    std::string S;
    Rect R;
    Color C;
    Font F;
  };
  std::vector<Text> texts;
  std::vector<std::pair<Rect, Color>> fills;

  void FillRect(Rect r, Color c) override { fills.push_back({r, c}); }
  void FillRoundRect(Rect r, int, Color fill, Color, int) override { fills.push_back({r, fill}); }
  void FillCircle(int, int, int, Color) override {}
  void DrawLine(int, int, int, int, Color, int) override {}
  // Empty strings are left out, so texts.size() counts only texts with something to show.
  void DrawText(Font f, Color c, std::string_view text, Rect r, unsigned) override {
    if (!text.empty()) {
      texts.push_back({std::string(text), r, c, f});
    }
  }
  // Counts bytes, not characters: "111 111" is 49 wide, and a two-byte UTF-8 character counts as
  // 14.
  int MeasureText(Font, std::string_view text) override { return static_cast<int>(text.size()) * 7; }
  bool DrawAppIcon(Rect) override { return true; }
  bool HasAppIcon() const override { return true; }

  // Returns the first exact match. The pointer goes stale when more text is drawn.
  const Text* Find(std::string_view s) const {
    for (const auto& t : texts) {
      if (t.S == s) {
        return &t;
      }
    }
    return nullptr;
  }
};

inline std::vector<std::string> Ids(const std::vector<HitBox>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    out.push_back(h.Id);
  }
  return out;
}

// The pointer leads into the caller's vector, so it must not outlive it.
inline const HitBox* FindHit(const std::vector<HitBox>& hits, std::string_view id) {
  for (const auto& h : hits) {
    if (h.Id == id) {
      return &h;
    }
  }
  return nullptr;
}

}  // namespace kavo::nativeui::testing
