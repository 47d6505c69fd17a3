// The capture application: its registry entry, its fields when new, and
// its life cycle over a real pipeline.
#include <gtest/gtest.h>

#include <algorithm>

#include "applications/simple_capture.hpp"
#include "cameras/camera.hpp"
#include "common/errors.hpp"
#include "postproc/pipeline.hpp"

namespace pelorix::applications {
namespace {

// A pipeline that has published one 6 x 4 output.
std::shared_ptr<Pipeline> pipeline_with_output() {
  auto p = std::make_shared<Pipeline>();
  p->allocate(4, 6, 2, 2);
  FramePtr frame = Frame::allocate(6, 4, 10, 1023);
  std::fill(frame->data, frame->data + frame->sample_count(), uint16_t(512));
  p->process_mono(*frame);
  return p;
}

TEST(SimpleCapture, RegisteredAsSimpleCapture) {
  const auto ids = list_applications();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "simple_capture"), ids.end());
  EXPECT_EQ(
      get_application_info("simple_capture"),
      (ApplicationInfo{"Simple Capture", "Single camera capture with pipeline processing", 1}));
  const auto a = get_application("simple_capture"), b = get_application("simple_capture");
  ASSERT_NE(dynamic_cast<SimpleCaptureApp*>(a.get()), nullptr);
  EXPECT_NE(a.get(), b.get());
}

TEST(SimpleCapture, NewInstancesFromConstructorAndFactory) {
  SimpleCaptureApp constructed;
  const auto made = SimpleCaptureApp::newSimpleCaptureApp();
  for (const SimpleCaptureApp* app : {&constructed, made.get()}) {
    EXPECT_EQ(app->app_id, "simple_capture");
    EXPECT_EQ(app->name, "Simple Capture");
    EXPECT_EQ(app->description, "Single camera capture with pipeline processing");
    EXPECT_EQ(app->required_cameras, 1);
    EXPECT_TRUE(app->camera_serials.empty());
    EXPECT_EQ(app->pipeline_ref, nullptr);
    EXPECT_EQ(app->session_ref, nullptr);
    EXPECT_FALSE(app->output_ready);
    EXPECT_FALSE(app->output_buffer_Arr.has_value());
  }
}

TEST(SimpleCapture, LifeCycle) {
  SimpleCaptureApp app;
  EXPECT_FALSE(app.initialize({}));
  EXPECT_EQ(app.error_message(), "No camera assigned");
  ASSERT_TRUE(app.initialize({"SIM-1"}));
  ASSERT_TRUE(app.start());

  // Before set_pipeline_ref nothing is fetched, also with the reference written.
  const auto pipeline = pipeline_with_output();
  ASSERT_TRUE(app.process());
  EXPECT_FALSE(app.output_ready);
  app.pipeline_ref = pipeline;
  app.process();
  EXPECT_FALSE(app.output_ready);

  app.set_pipeline_ref(pipeline);
  app.process();
  ASSERT_TRUE(app.output_buffer_Arr.has_value());
  EXPECT_TRUE(app.output_ready);
  EXPECT_EQ(app.output_buffer_Arr->size(), cv::Size(6, 4));
  EXPECT_NEAR(app.output_buffer_Arr->at<uint8_t>(0, 0), 128, 1);

  // A pipeline without output gives none, and the flag is set.
  app.set_pipeline_ref(std::make_shared<Pipeline>());
  app.output_ready = false;
  app.process();
  EXPECT_FALSE(app.output_buffer_Arr.has_value());
  EXPECT_TRUE(app.output_ready);

  // A failing fetch leaves the previous output and flag.
  app.set_pipeline_ref(pipeline);
  app.process();
  app.output_ready = false;
  app.pipeline_ref = nullptr;
  EXPECT_THROW(app.process(), AttributeError);
  EXPECT_TRUE(app.output_buffer_Arr.has_value());
  EXPECT_FALSE(app.output_ready);

  // Off again: the output stays.
  app.set_pipeline_ref(nullptr);
  ASSERT_TRUE(app.initialize({"SIM-1"}));
  ASSERT_TRUE(app.start());
  app.process();
  EXPECT_FALSE(app.output_ready);
  EXPECT_TRUE(app.output_buffer_Arr.has_value());

  app.set_pipeline_ref(pipeline);
  app.process();
  EXPECT_TRUE(app.output_ready);
  app.cleanup();
  EXPECT_EQ(app.pipeline_ref, nullptr);
  EXPECT_EQ(app.session_ref, nullptr);
  EXPECT_FALSE(app.output_ready);
  EXPECT_TRUE(app.output_buffer_Arr.has_value()) << "the last output is kept";
  app.pipeline_ref = pipeline;  // written directly after clean-up: still off
  ASSERT_TRUE(app.initialize({"SIM-1"}));
  ASSERT_TRUE(app.start());
  app.process();
  EXPECT_FALSE(app.output_ready);
}

}  // namespace
}  // namespace pelorix::applications
