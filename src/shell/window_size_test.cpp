// The main window's sizes for the desktop's text scale.
#include "window_size.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(WindowSize, TheZoomIsTheFontResolutionOver96AndNeverBelowOne) {
  const struct {
    // 120 / 96 gives 1.25. 72 gives 0.75, which is raised to 1. Both -1 and 0 are not positive and
    // also give 1.
    double resolution, zoom;
  } cases[] = {{96, 1.0}, {144, 1.5}, {192, 2.0}, {120, 1.25}, {72, 1.0}, {-1, 1.0}, {0, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(page_zoom(c.resolution), c.zoom) << c.resolution;
}

TEST(WindowSize, SizesGrowWithTheZoomAndStayInsideTheWorkArea) {
  const WindowSizes css{760, 640, 560, 480};
  const struct {
    const char* name;
    double zoom;
    std::optional<Area> area;
    WindowSizes expected;
  } cases[] = {
      {"plain text", 1.0, Area{1920, 1080}, {760, 640, 560, 480}},
      {"1.5 times the text", 1.5, Area{1920, 1080}, {1140, 960, 840, 720}},
      {"1.25 times, rounded up", 1.25, std::nullopt, {950, 800, 700, 600}},
      {"1.1 times, rounded up", 1.1, std::nullopt, {836, 704, 616, 528}},
      {"a small work area", 1.5, Area{1024, 740}, {1024, 740, 840, 720}},
      {"a work area smaller than the smallest size", 2.0, Area{1024, 740}, {1024, 740, 1024, 740}},
      {"an unknown work area", 1.5, Area{0, 0}, {1140, 960, 840, 720}},
  };
  // At zoom 2.0 the minimums 1120 by 960 are cut to the 1024 by 740 work area, and the defaults
  // are then raised to them. An Area of 0 by 0 counts as unknown and is ignored.
  for (const auto& c : cases) EXPECT_EQ(window_sizes(css, c.zoom, c.area), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel::shell
