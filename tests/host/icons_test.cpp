// The application icons keep their drawing inside the rounded tile at every size: a desktop
// shows them on any background, where a stroke past the tile's corner would stand out.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

// The tile of icons/icon.mvg: a 1024-unit square with the rounded square 32..992, radius 180.
double outside_tile(double x, double y) {
  const double half = 480.0, radius = 180.0;
  const double qx = std::fabs(x - 512.0) - (half - radius);
  const double qy = std::fabs(y - 512.0) - (half - radius);
  const double out = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return out + std::min(std::max(qx, qy), 0.0) - radius;
}

struct Image {
  int size = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, no padding
};

Image load_png(const std::string& path) {
  Image im;
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pb == nullptr) {
    ADD_FAILURE() << path << ": " << (error ? error->message : "unreadable");
    g_clear_error(&error);
    return im;
  }
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb)) << path;
  EXPECT_EQ(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)) << path;
  im.size = gdk_pixbuf_get_width(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < im.size; ++y)
    for (int x = 0; x < im.size; ++x)
      for (int c = 0; c < 4; ++c)
        im.rgba.push_back(c < channels ? px[y * stride + x * channels + c] : 255);
  g_object_unref(pb);
  return im;
}

// Pixels whose centre lies more than a pixel outside the tile must be fully transparent; the
// band inside that is the tile's own smoothed edge.
void expect_inside_tile(const Image& im, const std::string& what) {
  ASSERT_EQ(im.rgba.size(), static_cast<std::size_t>(im.size) * im.size * 4) << what;
  const double unit = 1024.0 / im.size;
  int stray = 0;
  std::string first;
  for (int y = 0; y < im.size; ++y) {
    for (int x = 0; x < im.size; ++x) {
      const double d = outside_tile((x + 0.5) * unit, (y + 0.5) * unit);
      const int alpha = im.rgba[(static_cast<std::size_t>(y) * im.size + x) * 4 + 3];
      if (d > unit && alpha != 0) {
        if (stray++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    }
  }
  EXPECT_EQ(stray, 0) << what << ": " << stray << " pixels outside the tile, first at " << first;
}

TEST(Icons, EveryImageKeepsItsDrawingInsideTheTile) {
  const std::string dir = source_dir() + "/icons/";
  for (const char* name :
       {"16x16.png", "32x32.png", "48x48.png", "128x128.png", "128x128@2x.png"}) {
    expect_inside_tile(load_png(dir + name), name);
  }
  // The window's default icon: raw 16 x 16 RGBA.
  Image window{16, {}};
  const std::string raw = read_file(dir + "16x16.rgba");
  window.rgba.assign(raw.begin(), raw.end());
  expect_inside_tile(window, "16x16.rgba");
}

}  // namespace
