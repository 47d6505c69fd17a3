#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>

#include "postproc/base_steps.hpp"
#include "postproc/pipeline.hpp"
#include "postproc/scaling.hpp"
#include "postproc/wiener_fft.hpp"

using namespace pelorix;

namespace {

// A frame holding every 16-bit value once, row by row.
FramePtr every_value_frame(uint16_t max_value) {
  auto f = Frame::allocate(256, 256, 16, max_value);
  for (int v = 0; v < 65536; ++v) f->data[v] = uint16_t(v);
  return f;
}

std::unique_ptr<Basic> basic_at(ImageSize rgb, std::array<int64_t, 2> r, std::array<int64_t, 2> g,
                                std::array<int64_t, 2> b) {
  auto step = std::make_unique<Basic>(ImageSize{256, 256}, rgb, true);
  step->update_settings(Dict{{"red_channel_centre", int_pair(r[0], r[1])},
                             {"green_channel_centre", int_pair(g[0], g[1])},
                             {"blue_channel_centre", int_pair(b[0], b[1])}},
                        true);
  return step;
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Our Basic under another class: the runner cuts it to float64 planes, as
// before the direct cut.
class Float64Basic : public Basic {
 public:
  using Basic::Basic;
};

// A Basic whose cut always goes through float64 rows, the road taken where
// OpenCV's direct conversion would differ.
class RowsBasic : public Basic {
 public:
  using Basic::Basic;

 protected:
  bool direct_cut_exact(const PipelineContext&, int) const override { return false; }
};

// A step that records the buffer it was given.
class Probe : public TypedPostProc<Probe> {
 public:
  Probe() : TypedPostProc({4, 6}, {4, 6}, false) {
    preferred_input = preferred_output = PPTYPE_UINT16;
  }
  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
    seen = in.data;
    convert_plane(ctx, in, out);
  }
  const uint8_t* seen = nullptr;
};

}  // namespace

TEST(BasicCut, EveryTypeGivesTheFloat64CutAfterTheRunnersConversion) {
  // Planes that cover every value, and one that reaches past the frame.
  auto direct = basic_at({256, 256}, {128, 128}, {128, 128}, {200, 60});
  RowsBasic rows({256, 256}, {256, 256}, true);
  rows.centres = direct->centres;
  for (Basic* b : {static_cast<Basic*>(direct.get()), static_cast<Basic*>(&rows)})
    for (uint16_t max_value : {1023, 4095, 65535, 255, 1000}) {
      const FramePtr f = every_value_frame(max_value);
      Planes f64;
      for (auto& p : f64) p.create(256, 256, CV_64F);
      PipelineContext base;
      base.current_max_value = max_value;
      PipelineContext f64_ctx = base;
      b->pp_clr_frame_float64(f64_ctx, *f, f64[0], f64[1], f64[2]);
      for (int depth : {CV_8U, CV_16U, CV_64F}) {
        Planes want, got;
        PipelineContext want_ctx = f64_ctx, ctx = base;
        for (int k = 0; k < 3; ++k) {
          want[k].create(256, 256, depth);
          got[k].create(256, 256, depth);
          PipelineContext plane_ctx = f64_ctx;
          convert_plane(plane_ctx, f64[k], want[k]);
          want_ctx.current_max_value = plane_ctx.current_max_value;
        }
        b->cut_planes(ctx, *f, got);
        for (int k = 0; k < 3; ++k)
          EXPECT_TRUE(same_bits(got[k], want[k]))
              << max_value << " depth " << depth << " plane " << k;
        EXPECT_EQ(ctx.current_max_value, want_ctx.current_max_value) << max_value << " " << depth;
        EXPECT_EQ(ctx.frame_height, 256);
        EXPECT_EQ(ctx.frame_width, 256);
      }
    }
}

TEST(BasicCut, ColourChainsPublishWhatTheFloat64CutGave) {
  // Each chain runs once with our Basic (cut into the next step's type) and
  // once with a Basic the runner cuts to float64; outputs match bit for bit.
  struct Chain {
    std::string name;
    std::function<std::unique_ptr<PostProc>()> second;  // none: basic alone
    int32_t cut_type;
  };
  const std::vector<Chain> chains = {
      {"basic alone", nullptr, PPTYPE_UINT8},
      {"white balance",
       [] {
         auto s = std::make_unique<Scaling>(ImageSize{10, 12}, ImageSize{4, 4}, true);
         s->update_settings(Dict{{"red_gain", 1.3}, {"blue_gain", 0.7}}, true);
         return s;
       },
       PPTYPE_UINT16},
      {"wiener",
       [] {
         auto s = std::make_unique<WienerFilter>(ImageSize{10, 12}, ImageSize{4, 4}, true);
         s->update_settings(Dict{}, true);
         return s;
       },
       PPTYPE_FLOAT64},
  };
  auto frame = Frame::allocate(12, 10, 10, 1023);
  cv::Mat(10, 12, CV_16U, frame->data).forEach<uint16_t>([](uint16_t& v, const int* pos) {
    v = uint16_t((pos[0] * 131 + pos[1] * 71) % 1024);
  });
  for (const Chain& chain : chains)
    for (int32_t output : {PPTYPE_UINT8, PPTYPE_UINT16}) {
      std::array<cv::Mat, 2> shown, recorded;
      for (int variant = 0; variant < 2; ++variant) {
        Pipeline p;
        p.allocate(10, 12, 4, 4);
        p.set_clr(true);
        p.set_output_type(output);
        std::unique_ptr<Basic> b =
            variant == 0 ? std::make_unique<Basic>(ImageSize{10, 12}, ImageSize{4, 4}, true)
                         : std::make_unique<Float64Basic>(ImageSize{10, 12}, ImageSize{4, 4}, true);
        b->update_settings(Dict{{"red_channel_centre", int_pair(2, 2)},
                                {"green_channel_centre", int_pair(5, 6)},
                                {"blue_channel_centre", int_pair(9, 11)}},
                           true);
        p.add_pp(std::move(b), "basic", 0);
        if (chain.second) p.add_pp(chain.second(), "second", 1);
        ASSERT_TRUE(p.process_color(*frame));
        shown[size_t(variant)] = p.get_color_u8();
        recorded[size_t(variant)] = p.get_output();
        const int64_t cut = p.execution_plan_debug()[0].as_dict().at("out_type").as_int();
        const int64_t want_cut =
            variant == 1
                ? PPTYPE_FLOAT64
                : (chain.second || output == PPTYPE_UINT8 ? chain.cut_type : PPTYPE_FLOAT64);
        EXPECT_EQ(cut, want_cut) << chain.name << " output " << output;
      }
      EXPECT_TRUE(same_bits(shown[0], shown[1])) << chain.name << " output " << output;
      EXPECT_TRUE(same_bits(recorded[0], recorded[1])) << chain.name << " output " << output;
    }
}

TEST(BasicMono, TheCameraFrameIsNotCopied) {
  auto frame = Frame::allocate(6, 4, 10, 1023);
  for (int i = 0; i < 24; ++i) frame->data[i] = uint16_t(i * 40);
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(std::make_unique<Basic>(ImageSize{4, 6}, ImageSize{2, 2}, false), "basic", 0);
  auto probe = std::make_unique<Probe>();
  Probe& seen = *probe;
  p.add_pp(std::move(probe), "probe", 1);
  ASSERT_TRUE(p.process_mono(*frame));
  // The next step reads the camera's frame itself.
  EXPECT_EQ(seen.seen, reinterpret_cast<const uint8_t*>(frame->data));
  // Alone, basic shows the frame at its brightness.
  p.remove_pp(1);
  ASSERT_TRUE(p.process_mono(*frame));
  const cv::Mat shown = p.get_mono_u8();
  EXPECT_EQ(shown.at<uint8_t>(3, 5), uint8_t(std::lround(23 * 40 * 255.0 / 1023.0)));
  EXPECT_EQ(frame->data[23], 23 * 40);  // untouched
}
