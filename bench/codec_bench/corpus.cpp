#include "corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef KAVO_BENCH_HAVE_PNG
#include <png.h>
#endif

namespace kavo::codecbench {
namespace {

struct Rgb {
  int r, g, b;
};

// Mixes the bits through shifts and odd multipliers. Each step can be undone, so different inputs
// give different results, and 0 maps to 0.
std::uint32_t hash32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Holds a reference to the frame and paints straight into its pixels, so the frame must outlive
// the canvas.
class Canvas {
 public:
  explicit Canvas(Frame& f) : f_(f) {}
  void set(int x, int y, Rgb c) {
    // Clipping happens here for all drawing, so shapes may reach over the edge. Colours are
    // clamped below because photo can add noise past 0 or 255.
    if (x < 0 || y < 0 || x >= f_.W || y >= f_.H) {
      return;
    }
    std::uint8_t* p = f_.Pix.data() + std::size_t(y) * f_.Stride + 4 * std::size_t(x);
    p[0] = std::uint8_t(std::clamp(c.b, 0, 255));
    p[1] = std::uint8_t(std::clamp(c.g, 0, 255));
    p[2] = std::uint8_t(std::clamp(c.r, 0, 255));
    p[3] = 255;
  }
  // The right and bottom edges are exclusive. Limiting the loops first avoids walking pixels that
  // set would reject.
  void fill(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = std::max(0, y0); y < std::min(f_.H, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(f_.W, x1); ++x) {
        set(x, y, c);
      }
    }
  }
  void frame(int x0, int y0, int x1, int y1, Rgb c) {
    fill(x0, y0, x1, y0 + 1, c);
    fill(x0, y1 - 1, x1, y1, c);
    fill(x0, y0, x0 + 1, y1, c);
    fill(x1 - 1, y0, x1, y1, c);
  }
  // A glyph of an 8 x 17 cell (times scale): strokes from the code's bits,
  // with anti-aliased edges blended between ink and paper.
  void glyph(int x0, int y0, std::uint32_t code, Rgb ink, Rgb paper, int scale) {
    if (code == 0) {
      return;
    }
    const std::uint32_t bits = hash32(code * 2654435761u + 17);
    const int cw = 8 * scale, ch = 17 * scale;
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        // At scale 1 the eight pixel columns map to glyph columns 0, 0, 1, 1, 2, 3, 3, 4.
        const int gx = x * 5 / cw;                          // 5 columns
        const int gy = (y - 3 * scale) * 7 / (11 * scale);  // 7 rows in the body
        if (gy < 0 || gy >= 7) {
          continue;
        }
        // The 5 x 7 grid has 35 cells but the hash has 32 bits, so the last three cells reuse bits
        // 0 to 2.
        const bool on = (bits >> ((gx + 5 * gy) % 32)) & 1;
        const bool edge = ((x * 5) % cw) < 5 || ((y * 7) % (11 * scale)) < 7;
        if (!on) {
          continue;
        }
        // An edge pixel is about 59 % ink: ink 33 on paper 255 gives (33 * 150 + 255 * 105) / 255
        // = 124.
        const int a = edge ? 150 : 255;
        set(x0 + x, y0 + y,
            Rgb{(ink.r * a + paper.r * (255 - a)) / 255, (ink.g * a + paper.g * (255 - a)) / 255,
                (ink.b * a + paper.b * (255 - a)) / 255});
      }
    }
  }
  void textLine(int x0, int y0, int chars, std::uint32_t seed, Rgb ink, Rgb paper, int scale) {
    for (int i = 0; i < chars; ++i) {
      // The character depends on the seed and its position alone, so a line drawn again elsewhere
      // looks the same. Scrolling relies on that.
      std::uint32_t h = hash32(seed * 977 + i);
      std::uint32_t code = (h % 7 == 0) ? 0 : 1 + h % 90;  // spaces
      glyph(x0 + 8 * scale * i, y0, code, ink, paper, scale);
    }
  }
  // Photo-like content: smooth waves, value noise at a few pixels' scale
  // (texture) and fine grain; `t` shifts the phase (video frames).
  void photo(int x0, int y0, int x1, int y1, double t, std::uint32_t seed) {
    auto lattice = [&](int gx, int gy, int ch) {
      return int(hash32(seed * 31 + gx * 7919 + gy * 104729 + ch * 15485863) % 96) - 48;
    };
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const int lx = (x - x0) + int(t * 40), ly = y - y0;
        const int gx = lx / 6, gy = ly / 6, fx = lx % 6, fy = ly % 6;
        int tex[3];
        for (int ch = 0; ch < 3; ++ch) {
          // Blends the four surrounding lattice points. The weights add up to 36, hence the
          // division: in the middle of a 6-pixel cell, at 3 and 3, each point weighs 9.
          tex[ch] = (lattice(gx, gy, ch) * (6 - fx) * (6 - fy) + lattice(gx + 1, gy, ch) * fx * (6 - fy) +
                     lattice(gx, gy + 1, ch) * (6 - fx) * fy + lattice(gx + 1, gy + 1, ch) * fx * fy) /
                    36;
        }
        const std::uint32_t h = hash32(seed + x * 7919 + y * 104729 + int(t * 1000));
        const int nr = int(h % 13) - 6, ng = int((h >> 8) % 13) - 6, nb = int((h >> 16) % 13) - 6;
        const double u = (x - x0) * 0.013, v = (y - y0) * 0.017;
        set(x, y,
            Rgb{int(120 + 70 * std::sin(u + t) + 40 * std::cos(v * 1.7 - t)) + tex[0] + nr,
                int(110 + 60 * std::cos(u * 0.7 - v + t * 0.5)) + tex[1] + ng,
                int(90 + 50 * std::sin(v * 2.1 + u * 0.3)) + tex[2] + nb});
      }
    }
  }

 private:
  Frame& f_;
};

const Rgb kTermBg{46, 52, 54};
const Rgb kTermFg{211, 215, 207};
const Rgb kPage{255, 255, 255};
const Rgb kInk{33, 33, 33};

Frame blank(int w, int h) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.Pix.assign(std::size_t(f.Stride) * h, 255);
  return f;
}

// Geometry at scale s.
struct Layout {
  int s;
  int termX0() const { return 20 * s; }
  int termY0() const { return 20 * s; }
  int termX1() const { return 840 * s; }
  int termY1() const { return 990 * s; }
  int browX0() const { return 860 * s; }
  int browY0() const { return 40 * s; }
  int browX1() const { return 1900 * s; }
  int browY1() const { return 1040 * s; }
  int pageX0() const { return browX0() + 20 * s; }
  int pageY0() const { return browY0() + 110 * s; }
  int pageX1() const { return browX1() - 20 * s; }
  int pageY1() const { return browY1() - 10 * s; }
};

void drawPageText(Canvas& c, const Layout& L, int scroll) {
  c.fill(L.pageX0(), L.pageY0(), L.pageX1(), L.pageY1(), kPage);
  const int pitch = 20 * L.s;
  const int first = scroll / pitch;
  for (int line = first; line < first + 60; ++line) {
    const int y = L.pageY0() + line * pitch - scroll;
    // Lines that do not fit entirely are left out, because glyphs are clipped to the frame and not
    // to the page.
    if (y < L.pageY0() || y + 17 * L.s > L.pageY1()) {
      continue;
    }
    const int chars = (line % 9 == 8) ? 40 : 120;
    c.textLine(L.pageX0() + 10 * L.s, y, chars, 5000 + line, kInk, kPage, L.s);
  }
}

void drawDesktop(Frame& f, int s, int scroll) {
  Canvas c(f);
  const Layout L{s};
  // Wallpaper: a vertical gradient with a gentle horizontal tint.
  for (int y = 0; y < f.H; ++y) {
    for (int x = 0; x < f.W; ++x) {
      c.set(x, y, Rgb{30 + 60 * y / f.H, 60 + 40 * x / f.W, 120 + 80 * y / f.H});
    }
  }
  // Terminal.
  c.fill(L.termX0(), L.termY0(), L.termX1(), L.termY1(), kTermBg);
  c.fill(L.termX0(), L.termY0(), L.termX1(), L.termY0() + 24 * s, Rgb{60, 60, 60});
  for (int line = 0; line < 54; ++line) {
    const int y = L.termY0() + 30 * s + line * 17 * s;
    c.textLine(L.termX0() + 4 * s, y, 20 + int(hash32(line) % 80), 100 + line, kTermFg, kTermBg, s);
  }
  // Browser chrome: title bar, tabs, address bar, border.
  c.fill(L.browX0(), L.browY0(), L.browX1(), L.browY1(), Rgb{242, 242, 242});
  c.fill(L.browX0(), L.browY0(), L.browX1(), L.browY0() + 34 * s, Rgb{222, 225, 230});
  for (int t = 0; t < 4; ++t) {
    const int x = L.browX0() + 8 * s + t * 200 * s;
    c.fill(x, L.browY0() + 6 * s, x + 190 * s, L.browY0() + 34 * s, t == 0 ? Rgb{255, 255, 255} : Rgb{210, 213, 218});
    c.textLine(x + 10 * s, L.browY0() + 12 * s, 18, 900 + t, kInk, t == 0 ? kPage : Rgb{210, 213, 218}, s);
  }
  c.fill(L.browX0() + 90 * s, L.browY0() + 44 * s, L.browX1() - 20 * s, L.browY0() + 80 * s, kPage);
  c.frame(L.browX0() + 90 * s, L.browY0() + 44 * s, L.browX1() - 20 * s, L.browY0() + 80 * s, Rgb{180, 180, 180});
  c.textLine(L.browX0() + 100 * s, L.browY0() + 53 * s, 50, 777, kInk, kPage, s);
  c.frame(L.browX0(), L.browY0(), L.browX1(), L.browY1(), Rgb{150, 150, 150});
  drawPageText(c, L, scroll);
  // A photo in the page and a gradient banner.
  c.photo(L.pageX1() - 660 * s, L.pageY0() + 20 * s, L.pageX1() - 20 * s, L.pageY0() + 380 * s, 0.0, 1);
  for (int y = L.pageY0() + 400 * s; y < L.pageY0() + 460 * s; ++y) {
    for (int x = L.pageX1() - 660 * s; x < L.pageX1() - 20 * s; ++x) {
      // x lies left of pageX1, so the difference is negative; the mask wraps it into 0 to 255, for
      // example -660 to 108.
      c.set(x, y, Rgb{(x - L.pageX1()) & 255, 128, (y * 3) & 255});
    }
  }
  // Taskbar.
  c.fill(0, f.H - 40 * s, f.W, f.H, Rgb{32, 32, 40});
  for (int i = 0; i < 8; ++i) {
    c.fill(10 * s + i * 52 * s, f.H - 34 * s, 10 * s + i * 52 * s + 40 * s, f.H - 6 * s, Rgb{70 + i * 10, 90, 140});
  }
}

}  // namespace

Frame MakeDesktop(int scale) {
  Frame f = blank(1920 * scale, 1080 * scale);
  drawDesktop(f, scale, 0);
  return f;
}

std::vector<Frame> MakeSequence(Motion motion, int count) {
  std::vector<Frame> frames;
  Frame base = MakeDesktop(1);
  const Layout L{1};
  for (int k = 0; k < count; ++k) {
    Frame f = base;
    Canvas c(f);
    switch (motion) {
      case Motion::kTyping: {
        // Prompt on the last terminal line; k + 1 characters typed, then a
        // block cursor.
        const int y = L.termY0() + 30 + 54 * 17 - 17;
        c.fill(L.termX0(), y, L.termX1(), y + 17, kTermBg);
        c.textLine(L.termX0() + 4, y, 24, 4242, Rgb{138, 226, 52}, kTermBg, 1);
        for (int i = 0; i <= k; ++i) {
          c.glyph(L.termX0() + 4 + 8 * (25 + i), y, 10 + i, kTermFg, kTermBg, 1);
        }
        const int cx = L.termX0() + 4 + 8 * (26 + k);
        c.fill(cx, y, cx + 8, y + 17, kTermFg);
        break;
      }
      case Motion::kScrolling:
        drawPageText(c, L, 40 * k);
        break;
      case Motion::kVideo:
        c.photo(1000, 560, 1640, 920, 0.15 * k, 7 + k);
        break;
      case Motion::kAnimation: {
        constexpr int kX = 1920 - 640 - 20, kY = 20, kW = 640, kH = 360;
        for (int band = 0; band < 8; ++band) {
          const int phase = (k * 7 + band * 40) % 256;
          c.fill(kX, kY + band * kH / 8, kX + kW, kY + band * kH / 8 + kH / 8 + 1,
                 Rgb{phase, 255 - phase, (phase * 3) % 256});
        }
        const int bx = kX + (k * 9) % (kW - 40);
        c.fill(bx, kY + kH / 3, bx + 40, kY + 2 * kH / 3, Rgb{255, 255, 255});
        break;
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Failure is reported as a frame with empty Pix, which callers test. Without libpng that is the
// result for any path.
Frame LoadPNG(const std::string& path) {
  Frame f;
#ifdef KAVO_BENCH_HAVE_PNG
  png_image img;
  // The simplified libpng API expects a zeroed struct with its version set before the first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) {
    return f;
  }
  img.format = PNG_FORMAT_BGRA;
  f.W = int(img.width);
  f.H = int(img.height);
  f.Stride = 4 * f.W;
  f.Pix.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, f.Pix.data(), f.Stride, nullptr) == 0) {
    // Releases what the read still holds. A new Frame is returned because f already has its size
    // and a full buffer, and would pass for a loaded picture.
    png_image_free(&img);
    return Frame{};
  }
#else
  (void)path;
#endif
  return f;
}

}  // namespace kavo::codecbench
