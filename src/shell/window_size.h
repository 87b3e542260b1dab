// The main window's sizes for the desktop's text scale. The web view zooms the page by the screen's
// font resolution over 96, so a window of the page's own size in CSS pixels would cut it.
#pragma once

#include <optional>

namespace quorvel::shell {

struct WindowSizes {
  int width = 0, height = 0;          // the default
  int min_width = 0, min_height = 0;  // the smallest
  bool operator==(const WindowSizes&) const = default;
};

struct Area {
  int width = 0, height = 0;
};

// How much the engine zooms the page at this font resolution (dots per inch; GDK's -1 where it does
// not know). Never below 1: a smaller text leaves the window as laid out.
double page_zoom(double resolution);

// `css`'s sizes grown by `zoom`, so that the page keeps them in CSS pixels; none larger than the
// monitor's `work_area` where it is known.
WindowSizes window_sizes(const WindowSizes& css, double zoom, std::optional<Area> work_area);

}  // namespace quorvel::shell
