#pragma once

// Deterministic screen-content pictures and frame sequences for the codec
// benchmarks, plus (when available) the real captures of a corpus folder.

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::codecbench {

struct Frame {
  int W = 0;
  int H = 0;
  int Stride = 0;
  std::vector<std::uint8_t> Pix;  // BGRA
};

// A desktop at 1920 x 1080 times `scale`: gradient wallpaper, a terminal
// with text, a browser with chrome, text, a photo, and a taskbar.
Frame MakeDesktop(int scale);

enum class Motion { kTyping, kScrolling, kVideo, kAnimation };

// `count` frames of the desktop at scale 1 with the given motion: typing
// adds one glyph per frame at the prompt, scrolling moves the page text up
// 40 px per frame, video repaints a 640 x 360 area every frame, animation
// repaints eight flat colour bands over a 640 x 360 area every frame with a
// white bar moving across them (as the demo desktop's --animate).
std::vector<Frame> MakeSequence(Motion motion, int count);

// Loads an RGB or RGBA PNG as BGRA; empty frame when missing or unreadable
// (or when built without libpng).
Frame LoadPNG(const std::string& path);

}  // namespace kavo::codecbench
