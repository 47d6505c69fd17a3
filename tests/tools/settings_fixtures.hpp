// Shared by the settings storage tests and benchmark: a CX3 default record, a
// scratch folder, and a comparison that also tells int from float.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "tools/array_shape.hpp"
#include "support/test_files.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/settings_journal.hpp"
#include "tools/settings_file/test_hooks.hpp"

namespace pelorix::test_support {

inline void write_file_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What lies in `folder`, sorted, beside the note of the settings file's
// last check, which the check and every save write.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != "." + std::string(SETTINGS_FILE_NAME) + ".checked")
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The wait status of a child process that runs `body`: exit 0 when it
// returns, 1 when it throws.
inline int status_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Runs `save` in a child process that kills itself at its `step`th disk step
// (half a write of at most 1 MiB, a flush, a size change, a removal): a
// process killed there, or a power cut after what reached the disk. Whether
// the save ended before that step.
inline bool save_ends_before_step(long step, const std::function<void()>& save) {
  const int status = status_in_child([&] {
    kill_at_commit_step_for_tests(step);
    save();
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three distinct 800 x 800 float64 planes; `seed` makes them differ per save.
inline cv::Mat wb_plane(uint32_t seed) {
  cv::Mat m(800, 800, CV_64F);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0.5, 1.5);
  return m;
}

// The record a CX3 camera (2160 x 1944 mono, 800 x 800 colour) stores with the
// default settings: camera_settings, the 33 step entries of pp_settings, and
// app_settings with the view state.
inline Dict make_cx3_record(uint32_t seed = 1) {
  const List rgb = int_pair(800, 800), mono = int_pair(1944, 2160);
  auto entry = [&](Dict d) {
    d.set("rgb_image_size", rgb);
    d.set("mono_image_size", mono);
    return d;
  };
  const List ones3 = float_triple(1.0, 1.0, 1.0);
  const List i3 = {7, 7, 7};
  Dict pp{
      {"basic", entry({{"red_channel_centre", int_pair(1220, 405)},
                       {"green_channel_centre", int_pair(1220, 1752)},
                       {"blue_channel_centre", int_pair(433, 1076)}})},
      {"wienerFilter", entry({{"noise_power", 0.1}, {"signal_power", 1.0}, {"sigma_x", 1.0}, {"sigma_y", 1.0}})},
      {"wienerFilterFFT", entry({{"sigma_x", ones3}, {"sigma_y", ones3}, {"noise_power", float_triple(0.1, 0.1, 0.1)}})},
      {"wienerFilterConv", entry({{"sigma_x", ones3}, {"sigma_y", ones3}, {"noise_power", float_triple(0.1, 0.1, 0.1)},
                                  {"kernel_size", List{0, 0, 0}}})},
      {"wienerSpatial", entry({{"grid_rows", 1}, {"grid_cols", 1}, {"sigma_x", 1.0}, {"sigma_y", 1.0},
                               {"sigma_x_map", Value()}, {"sigma_y_map", Value()}, {"noise_power", 0.1},
                               {"signal_power", 1.0}, {"kernel_size", 0}, {"blend_width", 16}})},
      {"iWGIF", entry({{"beta", 4}, {"gamma", 1}, {"r", 3}})},
      {"iWGIF_SIMD", entry({{"beta", 4}, {"gamma", 1}, {"r", 3}})},
      {"whiteBalance", entry({{"red_Arr", wb_plane(seed)}, {"green_Arr", wb_plane(seed + 1)},
                              {"blue_Arr", wb_plane(seed + 2)}, {"red_gain", 1.0}, {"green_gain", 1.0},
                              {"blue_gain", 1.0}, {"recalc", 0}, {"rgb_roi_center", int_pair(400, 400)},
                              {"rgb_roi_size", int_pair(800, 800)}, {"matrix_enabled", 0}})},
      {"brighten", entry({})},
      {"brighten_simd", entry({})},
      {"demosaic", entry({})},
      {"normalize", entry({{"minVal_pct", float_triple(0, 0, 0)}, {"maxVal_pct", float_triple(100, 100, 100)}})},
      {"adaptiveThreshold", entry({{"maxVal_pct", float_triple(100, 100, 100)}, {"blockSize", List{5, 5, 5}},
                                   {"C_pct", float_triple(0.78, 0.78, 0.78)}, {"thresType", List{0, 0, 0}}})},
      {"gaussianBlur", entry({{"kernelSize", i3}, {"sigmaX", List{3, 3, 3}}, {"sigmaY", List{3, 3, 3}}})},
      {"equalizeHist", entry({})},
      {"canny", entry({{"threshold1_pct", float_triple(39.2, 39.2, 39.2)},
                       {"threshold2_pct", float_triple(78.4, 78.4, 78.4)}})},
      {"morphOpen", entry({{"kernelSize", List{5, 5, 5}}})},
      {"morphClose", entry({{"kernelSize", List{5, 5, 5}}})},
      {"erode", entry({{"kernelSize", List{5, 5, 5}}})},
      {"dilate", entry({{"kernelSize", List{5, 5, 5}}})},
      {"thinning", entry({})},
      {"multiGaborFilter", entry({{"kernelSize", List{21, 21, 21}}, {"blockSize", List{50, 50, 50}},
                                  {"sigma", float_triple(2.5, 2.5, 2.5)}, {"gamma", float_triple(0.5, 0.5, 0.5)},
                                  {"psi", List{0, 0, 0}}})},
      {"unsharpMask", entry({{"kernelSize", List{5, 5, 5}}, {"sigmaX", List{3, 3, 3}}, {"sigmaY", List{3, 3, 3}},
                             {"alpha", List{2, 2, 2}}, {"beta", List{-1, -1, -1}},
                             {"gamma_pct", float_triple(0, 0, 0)}})},
      {"singleChannel", entry({{"channel", 2}})},
      {"clahe", entry({{"clipLimit", List{200, 200, 200}}, {"tileSize", List{8, 8, 8}}})},
      {"channelAlignment",
       entry({{"enabled", 0}, {"motion_type", 2}, {"transform_type", 0}, {"max_iterations", 100},
              {"epsilon", 1e-06},
              {"red_transform", List{float_triple(1, 0, 0), float_triple(0, 1, 0)}},
              {"blue_transform", List{float_triple(1, 0, 0), float_triple(0, 1, 0)}},
              {"alignment_score_red", 0.0}, {"alignment_score_blue", 0.0}, {"lens_type", 0}, {"depth_enabled", 0},
              {"focal_length_mm", 1.5}, {"pixel_pitch_um", 3.45}, {"baseline_RG_mm", 2.287},
              {"baseline_GB_mm", 2.287}, {"baseline_RB_mm", 3.0}, {"baseline_RG_angle_deg", 49.0},
              {"baseline_GB_angle_deg", -49.0}, {"baseline_RB_angle_deg", 0.0}, {"depth_mode", 0},
              {"depth_min_mm", 100.0}, {"depth_max_mm", 5000.0}})},
      {"PLXai_enhancement", entry({{"enabled", 0}, {"use_static_model", 0}})},
      {"PLXai_enhancement_v2", entry({{"enabled", 0}, {"model_size", 900}})},
      {"ixa_ai_enhancement", entry({{"enabled", 0}, {"use_static_model", 1}})},
      {"PLXai_gesture", entry({{"enabled", 0}, {"overlay_r", 212}, {"overlay_g", 75}, {"overlay_b", 56},
                               {"overlay_thickness", 2}})},
      {"PLXai_fingerprint", entry({{"enabled", 0}, {"ppi", 500}, {"channel", 1}})},
      {"qlk_fingerprint", entry({{"enabled", 0}, {"recognition_mode", 1}, {"recognition_channel", 1},
                                 {"show_minutiae", 1}, {"show_bbox", 1}, {"show_name", 1}, {"overlay_r", 0},
                                 {"overlay_g", 255}, {"overlay_b", 0}, {"overlay_thickness", 2}, {"frame_skip", 7},
                                 {"detection_persistence_sec", 0.7}})},
      {"pixelCorrection", entry({{"enabled", 0}, {"bad_pixels", cv::Mat(0, 2, CV_32S)},
                                 {"detection_threshold", 5.0}, {"detection_frames", 20}, {"neighbor_mode", 4}})},
  };
  Dict camera{{"exposure_time_us", 50000}, {"gain", 100},       {"number_of_frames_to_buffer", 2},
              {"N_saved_imgs", 0},         {"pixel_size", 3.45}, {"video_format", 0}};
  Dict app{{"superResolution", Dict{}},
           {"display", Dict{{"rotateMono", 0}, {"rotateRGB", 90}, {"flipMonoH", false}, {"flipMonoV", true},
                            {"flipRGBH", false}, {"flipRGBV", false}}},
           {"displayCrop", Dict{{"enabled", false}, {"monoCenterRow", 972}, {"monoCenterCol", 1080},
                                {"monoHeight", 1944}, {"monoWidth", 2160}, {"clrCenterRow", 400},
                                {"clrCenterCol", 400}, {"clrHeight", 800}, {"clrWidth", 800}}},
           {"predefined_apps", Dict{}},
           {"camera_name", "Bench CX3 \xc2\xb5m"},
           {"_loaded_app_name", ""}};
  return Dict{{"camera_settings", camera}, {"pp_settings", pp}, {"app_settings", app}};
}

// What a value reads back as from the settings file: none entries vanish,
// arrays come back as float64 (a complex one as two-channel float64), with
// the channels of other multi-channel arrays as a last dimension.
inline Value as_stored(const Value& v) {
  if (v.is_dict()) {
    Dict out;
    for (const auto& [k, e] : v.as_dict())
      if (!e.is_none()) out.set(k, as_stored(e));
    return out;
  }
  if (!v.is_array()) return v;
  const cv::Mat& m = v.as_array();
  if (m.type() == CV_64FC2) return m;
  const std::vector<int> shape = array_shape(m);
  if (m.total() == 0) return cv::Mat(int(shape.size()), shape.data(), CV_64F);
  return cv::Mat(int(shape.size()), shape.data(), CV_64F, array_elements_f64(m).data).clone();
}

// Equality that also requires the same kinds (1 is not 1.0, nor True) and
// treats NaN as equal to NaN.
inline bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float:
      return (std::isnan(a.as_float()) && std::isnan(b.as_float())) || a.as_float() == b.as_float();
    case Value::Kind::List: {
      const auto &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Dict: {
      const auto &x = a.as_dict(), &y = b.as_dict();
      if (x.size() != y.size()) return false;
      for (const auto& [k, e] : x) {
        const Value* o = y.get(k);
        if (!o || !same_value(e, *o)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace pelorix::test_support
