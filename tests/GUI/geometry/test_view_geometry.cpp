// The views' pure geometry: transforms and their identity, the point and
// size maps against what the real transform shows, crop clamping and the
// entry parsing.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <opencv2/core.hpp>

#include "GUI/main_widget_geometry.hpp"
#include "support/log_capture.hpp"

using namespace pelorix;
using namespace pelorix::gui::geometry;

namespace {

// A grey frame whose every pixel holds its own index (rows x columns < 256).
QImage indexed_frame(int rows, int columns) {
  // QImage takes width before height, the reverse of the (rows, columns) order the geometry
  // functions use.
  QImage image(columns, rows, QImage::Format_Grayscale8);
  // Rows are reached through scanLine because QImage pads each one to a multiple of four bytes: a
  // grey row 5 pixels wide takes 8. Pixel (2, 4) of a 3 x 5 frame holds 2 * 5 + 4 = 14.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) image.scanLine(r)[c] = uchar(r * columns + c);
  return image;
}

}  // namespace

TEST(ViewGeometry, PointMapsRoundTripAtEveryAngle) {
  // 45 stands for an angle that is no quarter turn. The maps must leave its points and sizes as
  // they are, so it round-trips too.
  for (int64_t angle : {0, 90, 180, 270, 45}) {
    for (int64_t r = 0; r < 3; ++r)
      for (int64_t c = 0; c < 5; ++c) {
        // At 90 degrees a 3 x 5 frame shows as 5 x 3 and (r, c) lands on (c, 2 - r): (0, 4) goes
        // to (4, 2) and must come back as (0, 4).
        const Pair visual = original_to_visual_coords(r, c, 3, 5, angle);
        EXPECT_EQ(visual_to_original_coords(visual.first, visual.second, 3, 5, angle), Pair(r, c))
            << "angle " << angle << " at " << r << "," << c;
      }
  }
  // A quarter turn clockwise puts the frame's bottom-left pixel at the view's
  // top-left; three quarters its top-right.
  EXPECT_EQ(original_to_visual_coords(2, 0, 3, 5, 90), Pair(0, 0));
  EXPECT_EQ(original_to_visual_coords(0, 4, 3, 5, 270), Pair(0, 0));
  EXPECT_EQ(original_to_visual_coords(1, 2, 3, 5, 45), Pair(1, 2));
  // Quarter turns exchange height and width. A half turn and an unsupported angle keep them, which
  // callers rely on when they size a view.
  EXPECT_EQ(swap_for_rotation(1080, 1440, 90), Pair(1440, 1080));
  EXPECT_EQ(swap_for_rotation(1080, 1440, 270), Pair(1440, 1080));
  EXPECT_EQ(swap_for_rotation(1080, 1440, 180), Pair(1080, 1440));
  EXPECT_EQ(swap_for_rotation(1080, 1440, 45), Pair(1080, 1440));
}

// The round trip above would also pass if both maps were wrong in the same way, so here Qt's own
// transform decides which frame pixel stands where.
TEST(ViewGeometry, AVisualPointNamesThePixelTheTurnedViewShowsThere) {
  const QImage frame = indexed_frame(3, 5);
  for (int angle : {0, 90, 180, 270}) {
    // Fast transformation picks existing pixels without blending. Smooth scaling could mix
    // neighbours, and a grey value would no longer name one source pixel.
    const QImage shown =
        frame.transformed(view_transform(angle, false, false), Qt::FastTransformation);
    const Pair visual_size = swap_for_rotation(3, 5, angle);
    // The sizes are asserted, not just expected, because the loops below visit the shown image
    // while the map assumes a turned 3 x 5 frame.
    ASSERT_EQ(shown.height(), visual_size.first) << angle;
    ASSERT_EQ(shown.width(), visual_size.second) << angle;
    for (int i = 0; i < shown.height(); ++i)
      for (int j = 0; j < shown.width(); ++j) {
        // The map works in (row, column) while pixel() takes (x, y), hence the swapped i and j. At
        // 90 degrees view (0, 0) maps to frame (2, 0), whose grey value is 10.
        const Pair at = visual_to_original_coords(i, j, 3, 5, angle);
        EXPECT_EQ(qGray(shown.pixel(j, i)), int(at.first * 5 + at.second))
            << "angle " << angle << " visual " << i << "," << j;
      }
  }
}

TEST(ViewGeometry, ACropTypedOnATurnedViewCutsWhatTheViewShowsThere) {
  // A 9 x 13 frame; crops typed in view coordinates, odd and even sizes.
  constexpr int rows = 9, columns = 13;
  // The largest value is 8 * 13 + 12 = 116, so the pixels still have distinct grey values and a
  // crop that is off by one cannot match by chance.
  QImage frame(columns, rows, QImage::Format_Grayscale8);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) frame.scanLine(r)[c] = uchar(r * columns + c);
  // A crop is centre row, centre column, height, width. Even sizes are the hard case as they have
  // no middle pixel: height 4 about row 6 covers rows 4 to 7, which a half turn of 9 rows moves to
  // 1 to 4. The new centre is then 3, not the mirrored 2. These crops fit inside both 9 x 13 and
  // 13 x 9, so clamping plays no part.
  const Crop typed[] = {{4, 3, 5, 3}, {6, 4, 4, 2}, {2, 5, 3, 6}, {5, 2, 2, 2}};
  for (int angle : {0, 90, 180, 270}) {
    const QTransform turn = view_transform(angle, false, false);
    const QImage view = frame.transformed(turn, Qt::FastTransformation);
    for (const Crop& v : typed) {
      // Two routes must give the same picture: turn the crop into frame coordinates, cut the frame
      // and turn the piece, or turn the whole frame and read the typed area from it.
      const Crop f = visual_crop_to_frame(v, {rows, columns}, angle);
      EXPECT_EQ(frame_crop_to_visual(f, {rows, columns}, angle), v) << angle;
      // A slice is row start, row end, column start, column end, with the ends excluded.
      // QImage::copy wants x, y, width, height, so the column pair goes first.
      const CropSlice in_frame = calculate_crop_slices({f[0], f[1]}, {f[2], f[3]}, {rows, columns});
      const QImage cut = frame.copy(int(in_frame[2]), int(in_frame[0]),
                                    int(in_frame[3] - in_frame[2]), int(in_frame[1] - in_frame[0]));
      const QImage shown = cut.transformed(turn, Qt::FastTransformation);
      // The typed crop is measured against the turned size, 13 x 9 after a quarter turn. Using the
      // frame's own size would clamp along the wrong axes.
      const CropSlice in_view = calculate_crop_slices({v[0], v[1]}, {v[2], v[3]},
                                                      swap_for_rotation(rows, columns, angle));
      ASSERT_EQ(shown.height(), in_view[1] - in_view[0]) << angle;
      ASSERT_EQ(shown.width(), in_view[3] - in_view[2]) << angle;
      for (int i = 0; i < shown.height(); ++i)
        for (int j = 0; j < shown.width(); ++j)
          EXPECT_EQ(qGray(shown.pixel(j, i)),
                    qGray(view.pixel(int(in_view[2]) + j, int(in_view[0]) + i)))
              << "angle " << angle << " crop " << v[0] << "," << v[1] << " " << v[2] << "x" << v[3];
    }
  }
  // The whole turned frame is the whole frame.
  EXPECT_EQ(visual_crop_to_frame({720, 540, 1440, 1080}, {1080, 1440}, 90),
            (Crop{540, 720, 1080, 1440}));
  EXPECT_EQ(frame_crop_to_visual({540, 720, 1080, 1440}, {1080, 1440}, 270),
            (Crop{720, 540, 1440, 1080}));
}

TEST(ViewGeometry, OpenCvTurnsShowTheSamePixelsAsTheTransform) {
  for (int channels : {1, 3}) {
    cv::Mat frame(7, 10, channels == 1 ? CV_8UC1 : CV_8UC3);
    cv::randu(frame, 0, 255);
    // The image wraps the matrix's memory without copying it, so the frame must outlive it. The
    // step is passed because the matrix rows are packed, 10 or 30 bytes, while QImage would
    // otherwise assume rows padded to four.
    const QImage image(frame.data, frame.cols, frame.rows, int(frame.step[0]),
                       channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    for (int angle : {0, 90, 180, 270})
      for (int flips = 0; flips < 4; ++flips) {
        // The two low bits of flips are the horizontal and vertical flip, so 0 to 3 cover the four
        // combinations.
        const QTransform t = view_transform(angle, flips & 1, flips & 2);
        // Transforming may hand back another pixel format, so the result is converted to the
        // source's before bytes are compared.
        const QImage want =
            image.transformed(t, Qt::FastTransformation).convertToFormat(image.format());
        cv::Mat got;
        ASSERT_TRUE(turn_frame(frame, got, t));
        ASSERT_EQ(got.cols, want.width());
        ASSERT_EQ(got.rows, want.height());
        // Rows are compared one at a time and only over their pixels, since the two sides can have
        // different row lengths in memory.
        for (int r = 0; r < got.rows; ++r)
          EXPECT_EQ(std::memcmp(got.ptr(r), want.constScanLine(r), size_t(got.cols * channels)), 0)
              << "angle " << angle << " flips " << flips << " row " << r;
      }
  }
  // An angle that is no quarter turn is refused, and the output matrix must stay unallocated.
  cv::Mat untouched;
  EXPECT_FALSE(turn_frame(cv::Mat(4, 4, CV_8U), untouched, QTransform().rotate(45)));
  EXPECT_TRUE(untouched.empty());
}

TEST(ViewGeometry, TransformsAndTheirIdentity) {
  struct Case {
    int angle;
    bool h, v, identity;
  };
  // Turning by 180 and flipping both ways cancel out. The flags must be compared together with the
  // angle to find this; the angle alone would miss it.
  const Case cases[] = {{0, false, false, true},    {180, true, true, true},
                        {0, true, false, false},    {90, false, false, false},
                        {180, false, false, false}, {270, true, false, false}};
  for (const Case& c : cases)
    EXPECT_EQ(view_transform(c.angle, c.h, c.v).isIdentity(), c.identity) << c.angle << c.h << c.v;
  // 90 with the horizontal flip shows the transpose; with the vertical flip
  // view (i, j) shows frame (H-1-j, W-1-i).
  const QImage frame = indexed_frame(3, 5);
  const QImage transposed =
      frame.transformed(view_transform(90, true, false), Qt::FastTransformation);
  const QImage anti = frame.transformed(view_transform(90, false, true), Qt::FastTransformation);
  // The 3 x 5 frame now shows as 5 x 3, hence the loop limits. View (4, 1) of the transpose holds
  // 1 * 5 + 4 = 9, and view (0, 0) of the other holds 2 * 5 + 4 = 14.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(qGray(transposed.pixel(j, i)), j * 5 + i);
      EXPECT_EQ(qGray(anti.pixel(j, i)), (2 - j) * 5 + (4 - i));
    }
}

TEST(ViewGeometry, CropsAreClampedToTheFrameAndEmptyRangesShowItWhole) {
  struct Case {
    Crop crop;
    Pair frame;
    Crop clamped;
    CropSlice slice;  // cut around the centre first, then to the frame
  };
  // Clamping puts a centre between 0 and the last index and a size between 1 and the frame's:
  // centre 2000 on 1080 rows becomes 1079, height -3 becomes 1.
  const Case cases[] = {
      {{540, 720, 1080, 1440}, {1080, 1440}, {540, 720, 1080, 1440}, {0, 1080, 0, 1440}},
      {{2000, 720, 5000, 1440}, {1080, 1440}, {1079, 720, 1080, 1440}, {0, 1080, 0, 1440}},
      {{-5, -5, -3, 0}, {100, 100}, {0, 0, 1, 1}, {0, 100, 0, 100}},
      // The transposed start-up default on a 400 x 400 frame.
      {{720, 540, 1440, 1080}, {400, 400}, {399, 399, 400, 400}, {0, 400, 0, 400}},
      // A crop stored for a 2592 x 1944 camera on a 1440 x 1080 one.
      {{972, 1296, 1944, 2592}, {1080, 1440}, {972, 1296, 1080, 1440}, {0, 1080, 0, 1440}},
      {{10, 10, 5, 4}, {100, 100}, {10, 10, 5, 4}, {8, 13, 8, 12}},
      {{1, 1, 10, 10}, {100, 100}, {1, 1, 10, 10}, {0, 6, 0, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_crop(c.crop, c.frame), c.clamped);
    // The slice comes from the crop as given, not from the clamped one. Centre 2000 with height
    // 5000 spans -500 to 4500 and is cut to 0 to 1080; from the clamped 1079 and 1080 it would
    // start at 539. Centre 1 with size 10 spans -4 to 6 and becomes 0 to 6.
    EXPECT_EQ(crop_slice(c.crop, c.frame), c.slice);
  }
  // Ranges from a frame of another size are cut to the frame shown; an empty
  // one keeps the whole axis.
  EXPECT_EQ(clamp_slice({10, 50, 20, 30}, 40, 25), (CropSlice{10, 40, 20, 25}));
  EXPECT_EQ(clamp_slice({145, 100, 5, 9}, 100, 25), (CropSlice{0, 100, 5, 9}));
  // Here both ranges start past the frame, 50 of 40 rows and 30 of 25 columns, so nothing is left
  // after cutting and both axes fall back to their full length.
  EXPECT_EQ(clamp_slice({50, 60, 30, 40}, 40, 25), (CropSlice{0, 40, 0, 25}));
}

TEST(ViewGeometry, EntryNumbersAndSafeInt) {
  const auto logger = log::get("Pelorix");
  struct Case {
    const char* text;
    int64_t want;
    bool warned;
  };
  // Blank text takes the default silently, as an entry not filled in. Text that is no whole number
  // takes it with a warning, and that includes 12.5 and 1e3, which are neither rounded nor
  // expanded.
  const Case cases[] = {{" 300 ", 300, false}, {"+300", 300, false}, {"-5", -5, false},
                        {"", 77, false},       {"   ", 77, false},   {"12.5", 77, true},
                        {"abc", 77, true},     {"1e3", 77, true}};
  for (const Case& c : cases) {
    // A fresh capture for each case keeps an earlier warning from counting for a later text.
    test_support::LogCapture log;
    EXPECT_EQ(safe_int(c.text, 77, logger), c.want) << c.text;
    EXPECT_EQ(log.contains("WARNING",
                           std::string("Invalid integer input '") + c.text + "', using default 77"),
              c.warned)
        << c.text;
  }
  EXPECT_EQ(parse_entry_int(" 12 "), 12);
  EXPECT_FALSE(parse_entry_int(""));
  EXPECT_FALSE(parse_entry_int("  "));
  EXPECT_FALSE(parse_entry_int("12.0"));
  // The RGB tab's entries: only an empty text takes the default.
  EXPECT_EQ(entry_int_or("", 100), 100);
  EXPECT_FALSE(entry_int_or("  ", 100));
  EXPECT_EQ(entry_int_or(" -7 ", 100), -7);
  EXPECT_FALSE(entry_int_or("7x", 100));
  EXPECT_EQ(floor_div2(401), 200);
  // C++ division truncates toward zero and would give -1 for -3 / 2; the floor is -2.
  EXPECT_EQ(floor_div2(-3), -2);
}
