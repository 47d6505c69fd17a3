/*
 * Runs CompiledPipelineLoader against small fake shared libraries, called doubles, that count and
 * record the calls they get. A test copies a double into its own directory, with or without a
 * manifest, and loads the copy. After that create reads the manifest, makes an instance and sizes
 * the output buffers, the process calls fill them, and the getters hand out copies. The probe
 * helpers open the same file a second time to read the double's counters. Many expected messages
 * are compared word for word, so a changed text in the loader fails here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <random>

#include "common/errors.hpp"
#include "common/library.hpp"
#include "common/value.hpp"
#include "support/log_capture.hpp"
#include "tools/pipeline_loader.hpp"

using namespace pelorix;
namespace fs = std::filesystem;

namespace {

// The build passes this directory in as a macro; it holds the doubles as .so files.
const fs::path kFakes = PELORIX_FAKE_PIPELINE_DIR;
// The advice that ends several refusal messages, including the full stop and space that join it to
// the sentence before.
constexpr const char* kRebuild = ". Rebuild: build_compiled_pipeline --input <profile>.json";

// Returns the text of the exception, or an empty string when nothing was thrown, so comparing with
// "" means that the call succeeded. The exception's type is lost here; tests that care about it
// use EXPECT_THROW as well.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each test loads its own copy of a double, so the doubles' counters start
// at zero; a manifest is written beside the copy when given.
class LoaderTest : public ::testing::Test {
 protected:
  // The random number in the name keeps test processes that run at the same time out of each
  // other's directories.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("pelorix_loader_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  // The probe library can still be loaded at this point; Linux allows a mapped file to be removed.
  void TearDown() override { fs::remove_all(dir_); }

  // The stem names both the library and its manifest, which the loader finds by that name. Without
  // options copy_file fails if the target exists, so a second copy within one test needs a stem of
  // its own. Having no manifest is not the same as an empty text, which would write an empty file.
  fs::path copy_of(const std::string& fake, const std::optional<std::string>& manifest,
                   const std::string& stem = "pipeline") {
    const fs::path path = dir_ / (stem + ".so");
    fs::copy_file(kFakes / (fake + ".so"), path);
    // The temporary stream is closed at the end of this statement, so the manifest is complete
    // before any loader reads it.
    if (manifest) std::ofstream(dir_ / (stem + "_manifest.json")) << *manifest;
    return path;
  }
  fs::path full(const std::optional<std::string>& manifest = kGoodManifest) {
    return copy_of("fake_pipeline_full", manifest);
  }

  // The double's own counters, through the same loaded object.
  template <class Fn>
  Fn probe(const fs::path& lib, const char* name) {
    // Only the first library asked for is opened and then kept, so one test can probe one copy; a
    // different path in a later call has no effect.
    if (!probe_lib_) probe_lib_ = std::make_unique<SharedLibrary>(lib);
    return probe_lib_->function<Fn>(name);
  }
  // Counts the instances that were created and not yet destroyed, across all loaders of this copy.
  int live(const fs::path& lib) { return probe<int (*)()>(lib, "fake_pipeline_live_handles")(); }
  // The four numbers are width, height, bit depth and maximum value, as the library received them.
  std::array<uint32_t, 4> last_call(const fs::path& lib) {
    std::array<uint32_t, 4> a{};
    probe<void (*)(uint32_t*)>(lib, "fake_pipeline_last_call")(a.data());
    return a;
  }

  // This manifest names no output type and no maximum input value. The type then comes from the
  // library's own record, and the maximum shows as 0 in the info.
  static constexpr const char* kGoodManifest = R"({
    "spec_version": "2.1", "profile_name": "lab_default", "compiled": "2024-05-02",
    "pelorix_version": "6.5.3", "pp_chain": ["pixelCorrection", "whiteBalance"],
    "sensor_bit_depth": 10, "supports_mono": true, "supports_color": true})";

  fs::path dir_;
  // Besides giving access to the counters, this keeps the library loaded after a loader has gone,
  // so that the counts can still be read.
  std::unique_ptr<SharedLibrary> probe_lib_;
};

// Element i in row order holds i * step. For ramp(4, 6, CV_16U, 40.0) the last one is 23 * 40 =
// 920.
cv::Mat ramp(int rows, int cols, int type, double step) {
  cv::Mat m(rows, cols, CV_64F);
  for (int i = 0; i < int(m.total()); ++i) m.at<double>(i) = i * step;
  m.convertTo(m, type);
  return m;
}

}  // namespace

TEST_F(LoaderTest, RefusesWhatCannotBeLoaded) {
  const fs::path absent = dir_ / "absent.so";
  EXPECT_EQ(message_of([&] { CompiledPipelineLoader l(absent); }),
            "DLL not found: " + absent.string());
  EXPECT_THROW(CompiledPipelineLoader{absent}, FileNotFoundError);

  const fs::path text = dir_ / "text.so";
  // The file exists but is no library, so the failure comes from the system's loader. Its wording
  // is not fixed, and only the prefix is compared.
  std::ofstream(text) << "not a library";
  EXPECT_THROW(CompiledPipelineLoader{text}, RuntimeError);
  EXPECT_EQ(message_of([&] { CompiledPipelineLoader l(text); }).rfind("Failed to load DLL: ", 0), 0u);

  // The loader never calls pipeline_get_abi_version, yet it must be there.
  const fs::path no_abi = copy_of("fake_pipeline_no_abi", std::nullopt);
  const std::string m = message_of([&] { CompiledPipelineLoader l(no_abi); });
  EXPECT_EQ(m.rfind("DLL missing required ABI v2 function: ", 0), 0u) << m;
  EXPECT_NE(m.find("pipeline_get_abi_version"), std::string::npos) << m;
  EXPECT_NE(m.find(kRebuild), std::string::npos) << m;
}

// A compiled pipeline that someone else could have changed (here: written
// by anyone) is not loaded; the warning names the file.
TEST_F(LoaderTest, APipelineOthersCouldChangeIsRefused) {
  const fs::path lib = full();
  fs::permissions(lib, fs::perms::others_write, fs::perm_options::add);
  // The capture has to exist before the load, as the warning is written while the constructor
  // runs.
  test_support::LogCapture log;
  const std::string m = message_of([&] { CompiledPipelineLoader l(lib); });
  EXPECT_EQ(m, "Failed to load DLL: Refused to load " + lib.string() + ": the file " + lib.string() +
                   " is writable by others");
  EXPECT_TRUE(log.contains("WARNING", "Refused to load " + lib.string()));
  // The same file loads once the permission is taken back, so the permission alone was the reason
  // for the refusal.
  fs::permissions(lib, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_NO_THROW(CompiledPipelineLoader{lib});
}

TEST_F(LoaderTest, OptionalGroupsCountOnlyWhenComplete) {
  CompiledPipelineLoader all(full());
  EXPECT_TRUE(all.has_wb_state());
  EXPECT_TRUE(all.has_color());

  const fs::path no_compute = copy_of("fake_pipeline_no_wb_compute", std::nullopt, "nowb");
  CompiledPipelineLoader partial(no_compute);
  // The instance is created first, so that the refusals below come from the missing function and
  // not from a missing instance.
  partial.create(4, 3);
  EXPECT_FALSE(partial.has_wb_state());
  EXPECT_TRUE(partial.has_color());
  partial.reset_wb();
  // The reset is dropped without an error when the group is incomplete; the count shows that the
  // library was not called.
  EXPECT_EQ(probe<int (*)()>(no_compute, "fake_pipeline_resets")(), 0);
  // Sizes are given as width and height in create but as rows and columns in cv::Mat, so create(4,
  // 3) goes with 3 rows of 4.
  const cv::Mat ones(3, 4, CV_64F, cv::Scalar(1.0));
  EXPECT_EQ(partial.set_wb_matrices(ones, ones, ones), -1);

  CompiledPipelineLoader mono(copy_of("fake_pipeline_mono_only", std::nullopt, "mono"));
  mono.create(4, 3);
  EXPECT_FALSE(mono.has_color());
  EXPECT_EQ(message_of([&] { mono.process_color(ones, ones, ones); }),
            "Color processing not available in this DLL");
  EXPECT_FALSE(mono.get_output_clr());
}

// Pins what a loaded library answers while it has no instance: the process calls throw, the white
// balance calls return -1 and the getters return nothing.
TEST_F(LoaderTest, BeforeCreateNothingRuns) {
  CompiledPipelineLoader l(full());
  EXPECT_TRUE(l.is_loaded());
  EXPECT_FALSE(l.is_created());
  EXPECT_FALSE(l.info());
  EXPECT_EQ(l.repr(), "CompiledPipelineLoader('pipeline', loaded)");
  const cv::Mat frame(3, 4, CV_16U, cv::Scalar(5)), plane(3, 4, CV_64F, cv::Scalar(1.0));
  EXPECT_EQ(message_of([&] { l.process_mono(frame); }), "Pipeline not created. Call create() first.");
  // Before create this is the same text as for a library that has no colour at all, although this
  // double has it.
  EXPECT_EQ(message_of([&] { l.process_color(plane, plane, plane); }),
            "Color processing not available in this DLL");
  EXPECT_EQ(l.set_wb_matrices(plane, plane, plane), -1);
  EXPECT_EQ(l.compute_wb_from_frame(plane, plane, plane, {1, 1}, {2, 2}), -1);
  const PipelineDependencies deps = l.check_dependencies();
  // The flags read as true although no library was asked. Only available tells the two cases
  // apart, so a caller has to look at it first.
  EXPECT_TRUE(deps.crt_ok && deps.fftw_ok && deps.opencv_ok && deps.all_ok);
  EXPECT_EQ(deps.missing, "");
  EXPECT_FALSE(deps.available);
  EXPECT_FALSE(l.get_output_clr());
  EXPECT_FALSE(l.get_output_mono_u8());
}

TEST_F(LoaderTest, CreateReadsTheManifestAndSizesTheBuffers) {
  test_support::LogCapture log;
  const fs::path lib = full();
  CompiledPipelineLoader l(lib);
  EXPECT_TRUE(log.contains("INFO", "Loaded compiled pipeline (ABI v2): " + lib.string()));
  // No separate RGB size is given, so the colour planes take the mono size, as the log line shows.
  l.create(1440, 1080);
  EXPECT_TRUE(log.contains("INFO", "Pipeline created: 1440x1080 (RGB: 1440x1080)"));
  EXPECT_TRUE(l.is_created());
  EXPECT_EQ(l.repr(), "CompiledPipelineLoader('lab_default', created)");

  const PipelineInfo& info = *l.info();
  EXPECT_EQ(info.spec_version, "2.1");
  EXPECT_EQ(info.profile_name, "lab_default");
  EXPECT_EQ(info.compile_timestamp, "2024-05-02");
  EXPECT_EQ(info.pelorix_version, "6.5.3");
  // The manifest holds no count; 2 is the length of its pp_chain list, whose entries are joined
  // with semicolons below.
  EXPECT_EQ(info.pp_count, 2);
  EXPECT_EQ(info.pp_chain, "pixelCorrection;whiteBalance");
  EXPECT_EQ(info.pp_list(), (std::vector<std::string>{"pixelCorrection", "whiteBalance"}));
  EXPECT_EQ(info.input_bit_depth, 10);
  EXPECT_EQ(info.input_max_value, 0);
  EXPECT_TRUE(info.supports_mono && info.supports_color);
  EXPECT_EQ(info.repr(),
            "PipelineInfo(profile='lab_default', chain='pixelCorrection;whiteBalance', output=uint8)");

  // Output buffers are 8-bit, one mono and three RGB planes.
  const auto mono = l.get_output_mono_u8();
  // Exactly the getter of the created element type returns a matrix; those for the other two types
  // return nothing. The ASSERT guards the dereference that follows.
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->size(), cv::Size(1440, 1080));
  EXPECT_FALSE(l.get_output_mono_u16());
  EXPECT_FALSE(l.get_output_mono_f64());
  const auto clr = l.get_output_clr();
  ASSERT_TRUE(clr);
  EXPECT_EQ((*clr)[2].size(), cv::Size(1440, 1080));

  // A second create replaces the instance and the buffers.
  l.create(8, 6, 4, 2);
  // One instance lives and one was destroyed, so the first was released and not merely replaced.
  EXPECT_EQ(live(lib), 1);
  EXPECT_EQ(probe<int (*)()>(lib, "fake_pipeline_destroyed")(), 1);
  EXPECT_EQ(l.get_output_mono_u8()->size(), cv::Size(8, 6));
  EXPECT_EQ((*l.get_output_clr())[0].size(), cv::Size(4, 2));
}

TEST_F(LoaderTest, ProcessMonoConvertsOnlyWhatNeedsIt) {
  const fs::path lib = full();
  // This helper loads the library and creates the instance in one step, with the sizes in the
  // order width, height.
  auto l = load_compiled_pipeline(lib, 6, 4);
  // 16-bit, contiguous: passed as it is; width and height 0 take the created size.
  const cv::Mat frame = ramp(4, 6, CV_16U, 40.0);
  EXPECT_EQ(l->process_mono(frame), 0);
  // The call named no size, depth or maximum; the library still received the created size, 10 bits
  // and 1023.
  EXPECT_EQ(last_call(lib), (std::array<uint32_t, 4>{6, 4, 10, 1023}));
  cv::Mat expected;
  frame.convertTo(expected, CV_8U, 255.0 / 1023.0);
  cv::Mat got = *l->get_output_mono_u8();
  // The double truncates where OpenCV rounds.
  EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 1.0);
  // The last sample is 920, and 920 * 255 / 1023 = 229.3, which the double cuts to 229.
  EXPECT_EQ(got.at<uint8_t>(3, 5), uint8_t(23 * 40 * 255 / 1023));

  // 8-bit frames become 16-bit samples of the same value; a view into a
  // wider image is packed first.
  cv::Mat wide = ramp(4, 10, CV_8U, 1.0);
  // The view starts at column 2 of a 10-column image, so there are four foreign pixels between the
  // end of one row and the start of the next.
  cv::Mat view = wide(cv::Rect(2, 0, 6, 4));
  // If the view were contiguous, the packing would not be tested at all.
  ASSERT_FALSE(view.isContinuous());
  EXPECT_EQ(l->process_mono(view, 0, 0, 8, 255), 0);
  cv::Mat out = *l->get_output_mono_u8();
  // Pixel (1, 0) of the view is 12. Reading the samples on without regard to the row gap would
  // give 8. The maximum of 255 makes the 8-bit output equal to the input.
  EXPECT_EQ(out.at<uint8_t>(1, 0), wide.at<uint8_t>(1, 2));
  EXPECT_EQ(out.at<uint8_t>(3, 5), wide.at<uint8_t>(3, 7));

  // The getter hands out a copy that the next frame leaves alone.
  EXPECT_EQ(l->process_mono(frame), 0);
  EXPECT_EQ(out.at<uint8_t>(3, 5), wide.at<uint8_t>(3, 7));
  // A status of the library is passed on unchanged.
  EXPECT_EQ(l->process_mono(frame, 0, 0, 10, 0), -2);
}

TEST_F(LoaderTest, SizesAreCheckedAgainstTheCreatedBuffers) {
  // The mono size is 6x4 and the RGB size 3x2, so the limits for the two kinds of call can be told
  // apart.
  auto l = load_compiled_pipeline(full(), 6, 4, 3, 2);
  const cv::Mat frame(4, 6, CV_16U, cv::Scalar(1));
  EXPECT_THROW(l->process_mono(frame, 7, 4), ValueError);
  EXPECT_THROW(l->process_mono(frame, 6, 5), ValueError);
  // The requested size fits the buffers here, but the frame has only 3 rows of the 4 that the
  // library would read.
  EXPECT_THROW(l->process_mono(frame(cv::Rect(0, 0, 6, 3)), 6, 4), ValueError);
  EXPECT_THROW(l->process_mono(frame, -1, 4), ValueError);
  // A smaller size than the created one is accepted when the frame covers it.
  EXPECT_EQ(l->process_mono(frame(cv::Rect(0, 0, 3, 2)), 3, 2), 0);
  const cv::Mat plane(2, 3, CV_64F, cv::Scalar(1.0)), small(1, 3, CV_64F, cv::Scalar(1.0));
  // A width of 4 would fit the mono buffer, but colour calls are held to the RGB width of 3.
  EXPECT_THROW(l->process_color(plane, plane, plane, 4, 2), ValueError);
  EXPECT_THROW(l->process_color(plane, small, plane), ValueError);
  EXPECT_EQ(l->process_color(plane, plane, plane), 0);
  // A bit depth of 70000 is a ValueError here, not a status from the library, and so is the
  // negative coordinate in the next line.
  EXPECT_THROW(l->process_mono(frame, 0, 0, 70000, 1023), ValueError);
  EXPECT_THROW(l->compute_wb_from_frame(plane, plane, plane, {-1, 0}, {1, 1}), ValueError);
}

TEST_F(LoaderTest, ColourAndWhiteBalanceReachTheLibrary) {
  const fs::path lib = full();
  auto l = load_compiled_pipeline(lib, 4, 3);
  const cv::Mat red(3, 4, CV_64F, cv::Scalar(100.0)), green(3, 4, CV_64F, cv::Scalar(200.0)),
      blue(3, 4, CV_64F, cv::Scalar(300.0));
  EXPECT_EQ(l->process_color(red, green, blue, 0, 0, 10, 1023), 0);
  auto out = *l->get_output_clr();
  // 100 * 255 / 1023 is 24.9 and is cut to 24. The blue check below gives 74, so the planes come
  // out in the order red, green, blue.
  EXPECT_EQ(out[0].at<uint8_t>(2, 3), uint8_t(100 * 255 / 1023));
  EXPECT_EQ(out[2].at<uint8_t>(0, 0), uint8_t(300 * 255 / 1023));

  cv::Mat gains(3, 4, CV_64F, cv::Scalar(2.0));
  EXPECT_EQ(l->set_wb_matrices(gains, gains, gains), 0);
  EXPECT_EQ(l->process_color(red, green, blue), 0);
  out = *l->get_output_clr();
  // The gain of 2 turns the red 100 into 200 before scaling, which gives 49 instead of 24. This
  // shows that the stored matrices are used by a later frame.
  EXPECT_EQ(out[0].at<uint8_t>(2, 3), uint8_t(200 * 255 / 1023));
  l->reset_wb();
  EXPECT_EQ(probe<int (*)()>(lib, "fake_pipeline_resets")(), 1);

  // The double packs the second pair into its return value, 3 * 1000 + 4 = 3004, and the loader
  // hands that number back unchanged.
  EXPECT_EQ(l->compute_wb_from_frame(red, green, blue, {1, 2}, {3, 4}), 3 * 1000 + 4);
  std::array<uint32_t, 4> roi{};
  probe<void (*)(uint32_t*)>(lib, "fake_pipeline_last_roi")(roi.data());
  // Four different numbers make any exchange between them visible.
  EXPECT_EQ(roi, (std::array<uint32_t, 4>{1, 2, 3, 4}));

  // Planes of another element type are refused before anything runs.
  const cv::Mat f32(3, 4, CV_32F, cv::Scalar(1.0f));
  // The 32-bit plane stands in a different place in each call, so all three arguments are seen to
  // be checked. Each call runs twice, once for its text and once for its type.
  for (auto call : std::vector<std::function<void()>>{
           [&] { l->process_color(red, f32, blue); },
           [&] { l->set_wb_matrices(red, green, f32); },
           [&] { l->compute_wb_from_frame(f32, green, blue, {1, 1}, {1, 1}); }}) {
    EXPECT_EQ(message_of(call), "Expected float64, got float32");
    EXPECT_THROW(call(), TypeError);
  }
  EXPECT_THROW(l->set_wb_matrices(gains, gains, gains(cv::Rect(0, 0, 2, 2))), ValueError);

  const PipelineDependencies deps = l->check_dependencies();
  EXPECT_TRUE(deps.available);
  EXPECT_TRUE(deps.crt_ok);
  EXPECT_TRUE(deps.fftw_ok);
  EXPECT_FALSE(deps.opencv_ok);
  EXPECT_FALSE(deps.all_ok);
  // This double reports one missing library, so the flag for it and all_ok are false while the
  // others stay true.
  EXPECT_EQ(deps.missing, "libopencv_core.so.406");
}

TEST_F(LoaderTest, DestroyReleasesTheInstanceOnce) {
  test_support::LogCapture log;
  const fs::path lib = full();
  {
    // The inner scope ends the loader's life while lib can still be probed.
    auto l = load_compiled_pipeline(lib, 4, 3);
    EXPECT_EQ(live(lib), 1);
    l->destroy();
    EXPECT_TRUE(log.contains("DEBUG", "Pipeline destroyed"));
    // A second destroy does nothing; passing the old handle to the library again would raise the
    // count to 2.
    l->destroy();
    EXPECT_EQ(probe<int (*)()>(lib, "fake_pipeline_destroyed")(), 1);
    // The profile name stays after destroy, and only the state goes back to loaded.
    EXPECT_EQ(l->repr(), "CompiledPipelineLoader('lab_default', loaded)");
    EXPECT_EQ(message_of([&] { l->process_mono(cv::Mat(3, 4, CV_16U)); }),
              "Pipeline not created. Call create() first.");
    // The buffers of the last frame stay readable.
    EXPECT_TRUE(l->get_output_mono_u8());
    // The loader can be used again after destroy. This instance is left alive on purpose, for the
    // check of the disposal below.
    l->create(4, 3);
  }
  // Disposal destroys a live instance.
  EXPECT_EQ(live(lib), 0);
  // One was released by destroy and one by the end of the loader.
  EXPECT_EQ(probe<int (*)()>(lib, "fake_pipeline_destroyed")(), 2);
}

TEST_F(LoaderTest, CreateFailureKeepsNoHandle) {
  CompiledPipelineLoader l(full());
  // A size of zero is passed on, and the double answers with a null handle; a negative size is
  // refused as a ValueError instead.
  EXPECT_EQ(message_of([&] { l.create(0, 0); }), "pipeline_create returned NULL");
  EXPECT_FALSE(l.is_created());
  EXPECT_THROW(l.create(-4, 3), ValueError);
}

TEST_F(LoaderTest, ManifestSpecVersionDecidesAcceptance) {
  struct Case {
    std::string spec;  // JSON text of the value, empty: key absent
    std::string shown;  // empty: accepted
  };
  // The value "10.1" catches a comparison as text, where it would sort before "2.0". The version
  // may be a JSON number as well as a text, and an empty text counts as missing.
  const Case cases[] = {{R"("2.0")", ""}, {"2", ""},         {R"("10.1")", ""},
                        {R"("1.9")", "1.9"}, {"", "<missing>"}, {R"("")", "<missing>"},
                        {R"("abc")", "abc"}, {"1.5", "1.5"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string manifest =
        c.spec.empty() ? R"({"profile_name": "p"})"
                       : R"({"spec_version": )" + c.spec + R"(, "profile_name": "p"})";
    const std::string stem = "case" + std::to_string(n++);
    CompiledPipelineLoader l(copy_of("fake_pipeline_full", manifest, stem));
    const std::string m = message_of([&] { l.create(4, 3); });
    if (c.shown.empty()) {
      EXPECT_EQ(m, "") << c.spec;
      // An accepted version must also leave a pipeline that runs, not only a create without an
      // error.
      EXPECT_EQ(l.process_mono(cv::Mat(3, 4, CV_16U, cv::Scalar(0))), 0);
      continue;
    }
    EXPECT_EQ(m, "Compiled pipeline DLL '" + stem + ".so' uses outdated ABI (spec_version=" +
                     c.shown + "; require >= 2.0)" + kRebuild)
        << c.spec;
    // The refused instance cannot be run: it has no buffers.
    EXPECT_EQ(message_of([&] { l.process_mono(cv::Mat(3, 4, CV_16U)); }),
              "Output buffer not allocated (call create() first).");
    EXPECT_FALSE(l.get_output_mono_u8());
  }
}

TEST_F(LoaderTest, AManifestThatDoesNotParseIsRefused) {
  // Each text is compared as a prefix. Only the first case has an open end, where the parser's own
  // words follow.
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "Failed to read manifest: "},
      {"[1, 2]", "Failed to read manifest: the manifest is not a JSON object"},
      {R"({"spec_version": "2.0", "pp_chain": "a;b"})",
       "Failed to read manifest: 'pp_chain' must be a list of step keys"},
      {R"({"spec_version": "2.0", "supports_color": 1})",
       "Failed to read manifest: 'supports_color' must be true or false"},
      {R"({"spec_version": "2.0", "profile_name": 7})",
       "Failed to read manifest: 'profile_name' must be text"},
      {R"({"spec_version": "2.0", "output_dtype": "int32"})",
       "Failed to read manifest: 'output_dtype' must be uint8, uint16 or float64"}};
  int n = 0;
  for (const auto& [text, message] : cases) {
    test_support::LogCapture log;
    const fs::path lib = copy_of("fake_pipeline_full", text, "bad" + std::to_string(n++));
    CompiledPipelineLoader l(lib);
    const std::string m = message_of([&] { l.create(4, 3); });
    EXPECT_EQ(m.rfind(message, 0), 0u) << text << " -> " << m;
    // The failure is thrown and also logged, so it can be found even if a caller swallows the
    // exception.
    EXPECT_TRUE(log.contains("WARNING", "Failed to read manifest: ")) << text;
    EXPECT_THROW(l.process_mono(cv::Mat(3, 4, CV_16U)), RuntimeError);
    // A manifest put right makes the next create work.
    std::ofstream(manifest_path_for(lib)) << R"({"spec_version": "2.0"})";
    l.create(4, 3);
    EXPECT_EQ(l.process_mono(cv::Mat(3, 4, CV_16U, cv::Scalar(0))), 0);
  }
}

// The output buffers take the element type the library declares, in its
// manifest or its information record; a library that declares none, or two
// different ones, is refused before it could write past 8-bit buffers.
TEST_F(LoaderTest, OutputBuffersTakeTheDeclaredType) {
  struct Case {
    const char* fake;
    std::optional<std::string> output_dtype;  // JSON value in the manifest; none: no manifest
    std::string expected;                     // the type, or the refusal after the library's name
  };
  // The declared type may be a name or its number, where 2 is float64. The last case has two
  // declarations that disagree, and neither wins: the library is refused.
  const Case cases[] = {
      {"fake_pipeline_full", std::nullopt, "uint8"},
      {"fake_pipeline_u16", std::nullopt, "uint16"},
      {"fake_pipeline_u16", R"("uint16")", "uint16"},
      {"fake_pipeline_undeclared", R"("float64")", "float64"},
      {"fake_pipeline_undeclared", "2", "float64"},
      {"fake_pipeline_undeclared", std::nullopt,
       "declares no output type (neither 'output_dtype' in its manifest nor its information "
       "record)"},
      {"fake_pipeline_undeclared", "", "declares no output type"},
      {"fake_pipeline_u16", R"("uint8")",
       "declares output uint8 in its manifest but uint16 in its information record"},
  };
  // Gives the element type and the output for a full-scale input. It also tells the two kinds of
  // case apart: an expected text that is not a key here is a refusal message.
  const std::map<std::string, std::pair<int, double>> full_scale = {
      {"uint8", {CV_8U, 255.0}}, {"uint16", {CV_16U, 65535.0}}, {"float64", {CV_64F, 1.0}}};
  int n = 0;
  for (const auto& c : cases) {
    // There are three situations: no manifest at all, a manifest without output_dtype for the
    // empty text, and one that declares the given value.
    std::optional<std::string> manifest;
    if (c.output_dtype)
      manifest = c.output_dtype->empty()
                     ? std::string(R"({"spec_version": "2.0"})")
                     : R"({"spec_version": "2.0", "output_dtype": )" + *c.output_dtype + "}";
    const std::string stem = "case" + std::to_string(n++);
    const std::string what = std::string(c.fake) + " " + c.output_dtype.value_or("-");
    CompiledPipelineLoader l(copy_of(c.fake, manifest, stem));
    const std::string m = message_of([&] { l.create(4, 3); });
    const auto type = full_scale.find(c.expected);
    if (type == full_scale.end()) {
      EXPECT_EQ(m.rfind("Compiled pipeline DLL '" + stem + ".so' " + c.expected, 0), 0u)
          << what << " -> " << m;
      EXPECT_NE(m.find(kRebuild), std::string::npos) << m;
      EXPECT_EQ(message_of([&] { l.process_mono(cv::Mat(3, 4, CV_16U)); }),
                "Output buffer not allocated (call create() first).");
      continue;
    }
    ASSERT_EQ(m, "") << what;
    EXPECT_EQ(l.info()->output_dtype_name(), c.expected) << what;
    const auto [depth, full] = type->second;
    // A sample of 1023 out of 1023 is full scale, so each output sample should be 255, 65535 or
    // 1.0.
    EXPECT_EQ(l.process_mono(cv::Mat(3, 4, CV_16U, cv::Scalar(1023))), 0);
    const std::pair<int, std::optional<cv::Mat>> outputs[] = {{CV_8U, l.get_output_mono_u8()},
                                                              {CV_16U, l.get_output_mono_u16()},
                                                              {CV_64F, l.get_output_mono_f64()}};
    for (const auto& [getter_depth, out] : outputs) {
      // Exactly one of the three getters may return a matrix, the one whose depth was declared.
      ASSERT_EQ(out.has_value(), getter_depth == depth) << what;
      if (out) {
        // The comparison gives a mask that is non-zero where a sample differs. A count of 0 rules
        // out a buffer that was filled only in part, as would happen with samples of a smaller
        // type.
        EXPECT_EQ(cv::countNonZero(*out != full), 0) << what;  // every sample written
      }
    }
    const cv::Mat plane(3, 4, CV_64F, cv::Scalar(1023.0));
    EXPECT_EQ(l.process_color(plane, plane, plane), 0);
    const auto clr = l.get_output_clr();
    for (const cv::Mat& out : *clr) {
      EXPECT_EQ(out.depth(), depth) << what;
      EXPECT_EQ(cv::countNonZero(out != full), 0) << what;
    }
  }
}

// A frame of another type reaches the library as 16-bit samples of the same
// value: the fraction is dropped, values out of range saturate.
TEST_F(LoaderTest, FramesOfOtherTypesBecomeSamplesWithoutScaling) {
  // With a maximum of 65535 the 16-bit double hands back the samples it got.
  auto l = load_compiled_pipeline(copy_of("fake_pipeline_u16", std::nullopt), 3, 2);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int type;
    std::array<double, 6> in;
    std::array<uint16_t, 6> out;
  };
  // Rounding would turn 2.7 into 3 and 300.99 into 301; the expected 2 and 300 show that the
  // fraction is cut. Negative numbers and NaN become 0, and whatever lies above 65535 becomes
  // 65535, infinity included.
  const Case cases[] = {
      {CV_64F, {2.7, -3.5, 70000.9, std::nan(""), 65535.0, 0.49}, {2, 0, 65535, 0, 65535, 0}},
      {CV_32F, {2.7, 1e9, -0.5, 300.99, inf, -inf}, {2, 65535, 0, 300, 65535, 0}},
      {CV_32S, {-1, 70000, 5, 0, 65535, 65536}, {0, 65535, 5, 0, 65535, 65535}},
      {CV_8U, {0, 1, 2, 3, 254, 255}, {0, 1, 2, 3, 254, 255}},
  };
  for (const auto& c : cases) {
    cv::Mat frame;
    // The outer matrix only borrows the array of the case, and the const_cast is needed because
    // cv::Mat takes no const pointer. It is only read; convertTo puts its result into memory of
    // its own. The inputs of the integer cases fit their type, so this step does not alter them.
    cv::Mat(2, 3, CV_64F, const_cast<double*>(c.in.data())).convertTo(frame, c.type);
    // The maximum of 65535 makes the scaling factor 1, so the output is the sample the library was
    // given.
    EXPECT_EQ(l->process_mono(frame, 0, 0, 16, 65535), 0);
    const cv::Mat got = *l->get_output_mono_u16();
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(got.at<uint16_t>(i), c.out[size_t(i)])
          << dtype_name(c.type) << " " << c.in[size_t(i)];
  }
}

TEST_F(LoaderTest, ManifestDefaults) {
  {
    // No manifest: a new record, empty texts, zeros and false flags.
    CompiledPipelineLoader l(full(std::nullopt));
    l.create(4, 3);
    // The info exists after create even without a manifest, and equals a default record.
    EXPECT_EQ(*l.info(), PipelineInfo{});
    EXPECT_EQ(l.repr(), "CompiledPipelineLoader('', created)");
  }
  CompiledPipelineLoader l(copy_of("fake_pipeline_full", R"({"spec_version": 2})", "minimal"));
  l.create(4, 3);
  const PipelineInfo& info = *l.info();
  // The version was a JSON number and is kept as text.
  EXPECT_EQ(info.spec_version, "2");
  EXPECT_EQ(info.pp_count, 0);
  EXPECT_EQ(info.pp_chain, "");
  // An empty chain gives an empty list, not a list with one empty name.
  EXPECT_TRUE(info.pp_list().empty());
  // A manifest that says nothing about it counts as supporting mono but not colour.
  EXPECT_TRUE(info.supports_mono);
  EXPECT_FALSE(info.supports_color);
  EXPECT_EQ(info.output_dtype_name(), "uint8");
}

TEST(PipelineInfoTest, DerivedValues) {
  PipelineInfo info;
  // Codes outside 0 to 2, negative ones included, give a name too and do not throw.
  const std::pair<int64_t, std::string> names[] = {
      {0, "uint8"}, {1, "uint16"}, {2, "float64"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& [code, name] : names) {
    info.output_dtype = code;
    EXPECT_EQ(info.output_dtype_name(), name);
  }
  info.pp_chain = "basic";
  // A chain without a semicolon is a single step.
  EXPECT_EQ(info.pp_list(), std::vector<std::string>{"basic"});
  // The extension is dropped before the suffix is added, so pipe.so goes with pipe_manifest.json
  // in the same directory.
  EXPECT_EQ(manifest_path_for("/x/y/pipe.so"), fs::path("/x/y/pipe_manifest.json"));
}
