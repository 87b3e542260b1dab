#include "window_size.h"

#include <algorithm>
#include <cmath>

namespace quorvel::shell {

double page_zoom(double resolution) {
  // The engine's own reference: 96 dots per inch is a zoom of 1.
  if (!std::isfinite(resolution) || resolution <= 0) return 1.0;
  return std::max(1.0, resolution / 96.0);
}

WindowSizes window_sizes(const WindowSizes& css, double zoom, std::optional<Area> work_area) {
  // Up, so that rounding never takes a CSS pixel from the page.
  auto grow = [zoom](int v) { return static_cast<int>(std::ceil(v * zoom - 1e-9)); };
  WindowSizes s{grow(css.width), grow(css.height), grow(css.min_width), grow(css.min_height)};
  if (work_area && work_area->width > 0 && work_area->height > 0) {
    s.min_width = std::min(s.min_width, work_area->width);
    s.min_height = std::min(s.min_height, work_area->height);
    s.width = std::min(s.width, work_area->width);
    s.height = std::min(s.height, work_area->height);
  }
  s.width = std::max(s.width, s.min_width);
  s.height = std::max(s.height, s.min_height);
  return s;
}

}  // namespace quorvel::shell
