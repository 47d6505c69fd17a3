// An installation laid out in a temporary folder from the fake AI libraries
// (plug-in folders, runtime folders, model files), the wrappers pointed at
// it, and the fakes' knobs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <string>

#include "common/library.hpp"
#include "postproc/base.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

namespace pelorix::test_ai {

namespace fs = std::filesystem;

// The folder of the built fakes.
inline fs::path fakes_dir() { return fs::path(PELORIX_FAKE_AI_DIR); }

// The knobs of one fake plug-in library ("fingerprint", "enhancement",
// "enhancement_v1", "gesture", "ixa_enhancement"). The wrapper loads the same
// file through the installation's links, so both see one instance.
class FakePlugin {
 public:
  explicit FakePlugin(const std::string& name)
      : lib_(load_library((fakes_dir() / ("lib" + name + ".so")).string())),
        control_(lib_->function<int (*)(const char*, int)>("fake_ai_control")),
        get_(lib_->function<int (*)(const char*)>("fake_ai_get")) {}
  void reset() { control_("reset", 0); }
  void set(const char* key, int value) { control_(key, value); }
  int get(const char* key) const { return get_(key); }

 private:
  SharedLibraryPtr lib_;
  int (*control_)(const char*, int);
  int (*get_)(const char*);
};

// What an installation holds; names left out are missing from it.
inline const std::set<std::string>& all_parts() {
  static const std::set<std::string> parts{
      "fingerprint", "enhancement", "enhancement_v1", "gesture",    "ixa_enhancement",
      "cudart",      "nvrtc",       "onnxruntime",    "static_600", "static_900",
      "ixa_static"};
  return parts;
}

class FakeInstall {
 public:
  explicit FakeInstall(const std::set<std::string>& leave_out = {});
  ~FakeInstall();
  const fs::path& root() const { return root_; }
  fs::path qai_dir() const { return root_ / "Pelorix" / "plugins" / "qai"; }
  fs::path ixa_dir() const { return root_ / "Pelorix" / "plugins" / "ixa_ai"; }

 private:
  fs::path root_;
};

// Points both AI wrappers at an installation (or at an empty folder).
void use_install(const fs::path& root);

// Every AI test: fakes reset, a full installation in use, logs captured.
class AiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Takes the installation away: the wrappers see an empty folder.
  void without_plugins();

  std::unique_ptr<FakeInstall> install;
  std::unique_ptr<FakeInstall> empty;
  std::unique_ptr<test_support::LogCapture> logs;
};

// Planes and frames.
template <class T>
cv::Mat plane(int rows, int cols, double value) {
  return cv::Mat(rows, cols, cv::DataType<T>::type, cv::Scalar(value));
}
inline double at(const cv::Mat& m, int y, int x) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  return d.at<double>(y, x);
}
inline cv::Mat out_like(const cv::Mat& in, int32_t type) {
  return cv::Mat(in.rows, in.cols, cv_depth_of(type), cv::Scalar(77));
}
inline Planes planes_of(const cv::Mat& r, const cv::Mat& g, const cv::Mat& b) {
  return {r, g, b};
}
inline Planes out_planes(const Planes& in, int32_t type) {
  return {out_like(in[0], type), out_like(in[1], type), out_like(in[2], type)};
}

inline constexpr int32_t kTypes[] = {PPTYPE_UINT8, PPTYPE_UINT16, PPTYPE_FLOAT64};

}  // namespace pelorix::test_ai
