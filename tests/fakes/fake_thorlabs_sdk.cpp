// The fake Thorlabs SDK: cameras by serial, a frame thread per armed camera.
#include "fake_thorlabs_sdk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Camera {
  std::string serial;
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  TL_CAMERA_FRAME_AVAILABLE_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool armed = false;
  std::atomic<bool> streaming{false};
  std::thread frames;
};

struct World {
  std::mutex mutex;
  std::vector<std::unique_ptr<Camera>> cameras;
  std::optional<std::string> discovery_text;
  int discovery_result = 0;
  int open_result = 0;
  int sdk_open_result = 0;
  unsigned frames_per_trigger = 1;
  std::string last_error;
  FakeTlState state{};
};

World& world() {
  static World w;
  return w;
}

void frame_thread(Camera* cam) {
  std::vector<unsigned short> image(size_t(cam->width) * size_t(cam->height));
  const unsigned mask = (1u << cam->bit_depth) - 1u;
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned short>((3 * i) & mask);
  for (int count = 0; cam->streaming; ++count) {
    cam->callback(cam, image.data(), count, nullptr, 0, cam->context);
    {
      std::lock_guard lock(world().mutex);
      ++world().state.frames_sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Stops the frame thread; no callback runs after this returns.
void stop_frames(Camera* cam) {
  cam->streaming = false;
  if (cam->frames.joinable()) cam->frames.join();
}

Camera* camera(void* handle) { return static_cast<Camera*>(handle); }

}  // namespace

FAKE_TL_API void fake_tl_reset(void) {
  auto& w = world();
  std::vector<std::unique_ptr<Camera>> old;
  {
    std::lock_guard lock(w.mutex);
    old.swap(w.cameras);
    w.discovery_text.reset();
    w.discovery_result = 0;
    w.open_result = 0;
    w.sdk_open_result = 0;
    w.frames_per_trigger = 1;
    w.last_error.clear();
    w.state = FakeTlState{};
  }
  for (auto& c : old) stop_frames(c.get());
}

FAKE_TL_API void fake_tl_add_camera(const char* serial, int width, int height, int bit_depth) {
  auto c = std::make_unique<Camera>();
  c->serial = serial;
  c->width = width;
  c->height = height;
  c->bit_depth = bit_depth;
  std::lock_guard lock(world().mutex);
  world().cameras.push_back(std::move(c));
}

FAKE_TL_API void fake_tl_set_discovery(const char* text, int result) {
  std::lock_guard lock(world().mutex);
  world().discovery_text = text;
  world().discovery_result = result;
}

FAKE_TL_API void fake_tl_set_open_result(int result) {
  std::lock_guard lock(world().mutex);
  world().open_result = result;
}

FAKE_TL_API void fake_tl_set_sdk_open_result(int result) {
  std::lock_guard lock(world().mutex);
  world().sdk_open_result = result;
}

FAKE_TL_API void fake_tl_set_image_size(const char* serial, int width, int height) {
  std::lock_guard lock(world().mutex);
  for (auto& c : world().cameras)
    if (c->serial == serial) {
      c->width = width;
      c->height = height;
    }
}

FAKE_TL_API void fake_tl_set_frames_per_trigger(unsigned frames) {
  std::lock_guard lock(world().mutex);
  world().frames_per_trigger = frames;
}

FAKE_TL_API void fake_tl_set_last_error(const char* text) {
  std::lock_guard lock(world().mutex);
  world().last_error = text;
}

FAKE_TL_API void fake_tl_get_state(FakeTlState* state) {
  std::lock_guard lock(world().mutex);
  *state = world().state;
  state->frames_per_trigger = world().frames_per_trigger;
}

TL_CAMERA_API int tl_camera_open_sdk(void) {
  std::lock_guard lock(world().mutex);
  ++world().state.sdk_open_calls;
  return world().sdk_open_result;
}

TL_CAMERA_API int tl_camera_discover_available_cameras(char* serial_numbers, int str_length) {
  std::lock_guard lock(world().mutex);
  auto& w = world();
  if (w.discovery_result != 0) return w.discovery_result;
  std::string text;
  if (w.discovery_text) {
    text = *w.discovery_text;
  } else {
    for (const auto& c : w.cameras) text += (text.empty() ? "" : " ") + c->serial;
  }
  if (!serial_numbers || str_length <= 0) return 1;
  const size_t n = std::min(text.size(), size_t(str_length - 1));
  std::memcpy(serial_numbers, text.data(), n);
  serial_numbers[n] = '\0';
  return 0;
}

TL_CAMERA_API int tl_camera_open_camera(char* serial, void** handle) {
  std::lock_guard lock(world().mutex);
  auto& w = world();
  if (w.open_result != 0) {
    w.last_error = "fake: camera busy";
    return w.open_result;
  }
  for (auto& c : w.cameras)
    if (serial && c->serial == serial) {
      *handle = c.get();
      ++w.state.open_cameras;
      return 0;
    }
  w.last_error = "fake: no camera with that serial number";
  return 1004;
}

TL_CAMERA_API int tl_camera_close_camera(void* handle) {
  if (!handle) return 1;
  stop_frames(camera(handle));
  std::lock_guard lock(world().mutex);
  --world().state.open_cameras;
  return 0;
}

TL_CAMERA_API int tl_camera_get_image_width(void* handle, int* width) {
  if (!handle || !width) return 1;
  *width = camera(handle)->width;
  return 0;
}

TL_CAMERA_API int tl_camera_get_image_height(void* handle, int* height) {
  if (!handle || !height) return 1;
  *height = camera(handle)->height;
  return 0;
}

TL_CAMERA_API int tl_camera_get_bit_depth(void* handle, int* depth) {
  if (!handle || !depth || camera(handle)->bit_depth == 0) return 1;
  *depth = camera(handle)->bit_depth;
  return 0;
}

TL_CAMERA_API int tl_camera_set_exposure_time(void* handle, long long exposure_time_us) {
  std::lock_guard lock(world().mutex);
  ++world().state.exposure_calls;
  world().state.last_exposure = exposure_time_us;
  return handle ? 0 : 1;
}

TL_CAMERA_API int tl_camera_set_gain(void* handle, int gain) {
  std::lock_guard lock(world().mutex);
  ++world().state.gain_calls;
  world().state.last_gain = gain;
  return handle ? 0 : 1;
}

TL_CAMERA_API int tl_camera_set_frame_available_callback(void* handle,
                                                         TL_CAMERA_FRAME_AVAILABLE_CALLBACK handler,
                                                         void* context) {
  if (!handle) return 1;
  camera(handle)->callback = handler;
  camera(handle)->context = context;
  return 0;
}

TL_CAMERA_API const char* tl_camera_get_last_error(void) {
  // The text stays valid until the next SDK call changes it, as the SDK's does.
  std::lock_guard lock(world().mutex);
  return world().last_error.c_str();
}

TL_CAMERA_API int tl_camera_disarm(void* handle) {
  if (!handle) return 1;
  stop_frames(camera(handle));
  std::lock_guard lock(world().mutex);
  ++world().state.disarms;
  camera(handle)->armed = false;
  world().state.armed = 0;
  return 0;
}

TL_CAMERA_API int tl_camera_get_frames_per_trigger_zero_for_unlimited(void* handle,
                                                                      unsigned int* frames) {
  if (!handle || !frames) return 1;
  std::lock_guard lock(world().mutex);
  *frames = world().frames_per_trigger;
  return 0;
}

TL_CAMERA_API int tl_camera_set_frames_per_trigger_zero_for_unlimited(void* handle,
                                                                      unsigned int frames) {
  if (!handle) return 1;
  std::lock_guard lock(world().mutex);
  ++world().state.set_frames_per_trigger_calls;
  world().frames_per_trigger = frames;
  return 0;
}

TL_CAMERA_API int tl_camera_arm(void* handle, int number_of_frames_to_buffer) {
  if (!handle) return 1;
  std::lock_guard lock(world().mutex);
  ++world().state.arm_calls;
  world().state.last_arm_frames = number_of_frames_to_buffer;
  world().state.armed = 1;
  camera(handle)->armed = true;
  return 0;
}

TL_CAMERA_API int tl_camera_issue_software_trigger(void* handle) {
  if (!handle) return 1;
  Camera* cam = camera(handle);
  {
    std::lock_guard lock(world().mutex);
    ++world().state.triggers;
    if (!cam->armed || cam->streaming || !cam->callback) return 0;
  }
  cam->streaming = true;
  cam->frames = std::thread(frame_thread, cam);
  return 0;
}
