#include "cameras/scientific_camera.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/errors.hpp"
#include "common/library.hpp"
#include "drivers/native_library_names.hpp"
#include "drivers/thorlabs_sdk.h"
#include "package_root.hpp"

#define PELORIX_THORLABS_FUNCTIONS(X)                  \
  X(tl_camera_open_sdk)                                \
  X(tl_camera_discover_available_cameras)              \
  X(tl_camera_open_camera)                             \
  X(tl_camera_close_camera)                            \
  X(tl_camera_get_image_width)                         \
  X(tl_camera_get_image_height)                        \
  X(tl_camera_get_bit_depth)                           \
  X(tl_camera_set_exposure_time)                       \
  X(tl_camera_set_gain)                                \
  X(tl_camera_set_frame_available_callback)            \
  X(tl_camera_get_last_error)                          \
  X(tl_camera_disarm)                                  \
  X(tl_camera_get_frames_per_trigger_zero_for_unlimited) \
  X(tl_camera_set_frames_per_trigger_zero_for_unlimited) \
  X(tl_camera_arm)                                     \
  X(tl_camera_issue_software_trigger)

namespace pelorix {

// The loaded SDK: every function resolved, and the library held while any
// camera or the process state uses them.
struct ThorlabsSdk {
  SharedLibraryPtr library;
#define PELORIX_FIELD(name) decltype(&::name) name = nullptr;
  PELORIX_THORLABS_FUNCTIONS(PELORIX_FIELD)
#undef PELORIX_FIELD
};

namespace {

constexpr int kSerialBufferSize = 1024;
constexpr int kFallbackBitDepth = 10;

struct SdkState {
  std::mutex mutex;
  std::shared_ptr<const ThorlabsSdk> sdk;
};

SdkState& sdk_state() {
  static SdkState s;
  return s;
}

std::shared_ptr<const ThorlabsSdk> current_sdk() {
  auto& s = sdk_state();
  std::lock_guard lock(s.mutex);
  return s.sdk;
}

std::string sdk_file() { return native_library_name(ScientificCamera::kSdkLibrary); }

std::shared_ptr<const ThorlabsSdk> load_sdk(const std::function<SharedLibraryPtr()>& load) {
  auto sdk = std::make_shared<ThorlabsSdk>();
  sdk->library = load();
#define PELORIX_RESOLVE(name)                                          \
  sdk->name = sdk->library->function<decltype(&::name)>(#name);        \
  if (!sdk->name) throw RuntimeError("missing SDK function " #name);
  PELORIX_THORLABS_FUNCTIONS(PELORIX_RESOLVE)
#undef PELORIX_RESOLVE
  return sdk;
}

int32_t to_int32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw OverflowError("Python int too large to convert to C int");
  return int32_t(v);
}

// Loads and opens the SDK once; `load` finds the library.
void initialize_with(const std::function<SharedLibraryPtr()>& load, const log::Logger& logger) {
  auto& s = sdk_state();
  std::lock_guard lock(s.mutex);
  if (s.sdk) return;
  std::shared_ptr<const ThorlabsSdk> sdk;
  try {
    sdk = load_sdk(load);
  } catch (const std::exception&) {
    // Nothing stays loaded: the half-resolved library goes with `sdk`.
    throw RuntimeError("Error initializing Thorlabs SDK");
  }
  if (const int result = sdk->tl_camera_open_sdk(); result != 0) {
    if (logger) logger->error("tl_camera_open_sdk failed with code {}", result);
    throw RuntimeError("Error initializing Thorlabs SDK");  // the library goes with `sdk`
  }
  s.sdk = std::move(sdk);
  if (logger) logger->info("Thorlabs SDK initialized");
}

}  // namespace

void ScientificCamera::initialize_sdk(log::Logger logger) {
  initialize_with([] { return load_library(sdk_file(), {package::library_path("thorlabs")}); },
                  logger);
}

void ScientificCamera::initialize_sdk(log::Logger logger,
                                      const std::vector<std::filesystem::path>& dirs) {
  initialize_with(
      [&] {
        const auto path = find_library_file(sdk_file(), dirs);
        if (path.empty()) throw FileNotFoundError("Could not find " + sdk_file());
        return std::make_shared<SharedLibrary>(path);
      },
      logger);
}

bool ScientificCamera::is_sdk_initialized() { return current_sdk() != nullptr; }

void ScientificCamera::shutdown_sdk(log::Logger logger) {
  auto& s = sdk_state();
  std::lock_guard lock(s.mutex);
  if (!s.sdk) return;
  s.sdk.reset();
  if (logger) logger->info("Thorlabs SDK terminated");
}

std::string ScientificCamera::get_last_error() {
  const auto sdk = current_sdk();
  if (!sdk) return {};
  const char* text = sdk->tl_camera_get_last_error();
  return text ? text : "";
}

std::vector<std::string> ScientificCamera::discover_cameras() {
  const auto sdk = current_sdk();
  if (!sdk) throw RuntimeError("SDK not initialized. Call ScientificCamera.initialize_sdk() first");
  char buffer[kSerialBufferSize] = {};
  if (sdk->tl_camera_discover_available_cameras(buffer, kSerialBufferSize) != 0)
    throw RuntimeError("Error discovering cameras");
  buffer[kSerialBufferSize - 1] = '\0';
  std::vector<std::string> serials;
  std::istringstream in(buffer);
  for (std::string part; std::getline(in, part, ' ');) {
    // Surrounding white space goes; empty parts between spaces are skipped.
    const auto first = part.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) continue;
    const auto last = part.find_last_not_of(" \t\r\n\f\v");
    serials.push_back(part.substr(first, last - first + 1));
  }
  return serials;
}

ScientificCamera::ScientificCamera(const std::string& serial_number, const Dict* camera_settings,
                                   log::Logger logger)
    : Camera(serial_number, camera_settings, std::move(logger)), sdk_(current_sdk()) {
  set_camera_type(CAMERA_TYPE_THORLABS);
  if (!sdk_) throw RuntimeError("SDK not initialized. Call ScientificCamera.initialize_sdk() first");
  std::string serial = serial_number;
  const int result = sdk_->tl_camera_open_camera(serial.data(), &camera_handle_);
  // A camera that did not open is an error here, not a driver without a
  // camera whose every later call goes to a null handle.
  if (result != 0 || !camera_handle_) {
    camera_handle_ = nullptr;
    const char* text = sdk_->tl_camera_get_last_error();
    throw RuntimeError("Error opening Thorlabs camera " + serial_number + ": " +
                       (text && *text ? text : "code " + std::to_string(result)));
  }
  set_is_open(true);
  int w = 0, h = 0, depth = 0;
  read_image_size(w, h);
  set_width(w);
  set_height(h);
  target_->image_width = w;
  target_->image_height = h;
  const bool have_depth =
      sdk_->tl_camera_get_bit_depth(camera_handle_, &depth) == 0 && depth > 0 && depth <= 16;
  const int bits = have_depth ? depth : kFallbackBitDepth;
  set_bit_depth(bits);
  set_max_value((int64_t{1} << bits) - 1);
}

void ScientificCamera::read_image_size(int& width, int& height) const {
  width = height = 0;
  sdk_->tl_camera_get_image_width(camera_handle_, &width);
  sdk_->tl_camera_get_image_height(camera_handle_, &height);
  width = std::max(width, 0);
  height = std::max(height, 0);
}

ScientificCamera::~ScientificCamera() {
  try {
    close();
  } catch (...) {
  }
}

void ScientificCamera::set_exposure_time_us(int64_t exposure_time_us) {
  const int32_t v = to_int32(exposure_time_us);
  Camera::set_exposure_time_us(v);
  sdk_->tl_camera_set_exposure_time(camera_handle_, v);
}

void ScientificCamera::set_gain(int64_t gain) {
  const int32_t v = to_int32(gain);
  Camera::set_gain(v);
  sdk_->tl_camera_set_gain(camera_handle_, v);
}

void ScientificCamera::set_settings(const Dict& s) {
  Camera::set_settings(s);
  const int32_t exposure = to_int32(exposure_time_us());
  const int32_t g = to_int32(gain());
  sdk_->tl_camera_set_exposure_time(camera_handle_, exposure);
  sdk_->tl_camera_set_gain(camera_handle_, g);
}

void ScientificCamera::set_frame_callback(FramePtr frame) {
  // The SDK thread writes into the record, so the driver holds it while it is
  // registered.
  target_->frame = frame.get();
  store_frame(std::move(frame));
  sdk_->tl_camera_set_frame_available_callback(camera_handle_, &frame_available_callback,
                                               target_.get());
  const std::string error = get_last_error();
  if (!error.empty() && logger()) logger()->info(error);
}

void ScientificCamera::enter() {
  sdk_->tl_camera_disarm(camera_handle_);
  // The image size holds while the camera is armed.
  int w = 0, h = 0;
  read_image_size(w, h);
  target_->image_width = w;
  target_->image_height = h;
  if (const FramePtr f = frame(); f && (f->width != w || f->height != h) && logger())
    logger()->warn("Camera delivers {}x{} images, the frame holds {}x{}: its images are dropped",
                   w, h, f->width, f->height);
  unsigned int frames_per_trigger = 0;
  sdk_->tl_camera_get_frames_per_trigger_zero_for_unlimited(camera_handle_, &frames_per_trigger);
  if (frames_per_trigger != 0)
    sdk_->tl_camera_set_frames_per_trigger_zero_for_unlimited(camera_handle_, 0);
  const int32_t buffered = to_int32(number_of_frames_to_buffer());
  sdk_->tl_camera_arm(camera_handle_, buffered);
  if (logger()) logger()->info("Camera armed with {} frames", number_of_frames_to_buffer());
  sdk_->tl_camera_issue_software_trigger(camera_handle_);
  if (logger()) logger()->info("Camera software trigger issued");
}

void ScientificCamera::exit() { sdk_->tl_camera_disarm(camera_handle_); }

void ScientificCamera::close() {
  if (!is_open()) return;
  sdk_->tl_camera_disarm(camera_handle_);
  sdk_->tl_camera_close_camera(camera_handle_);
  set_is_open(false);
  // Disarmed: no SDK callback writes into the record any more.
  target_->frame = nullptr;
  store_frame(nullptr);
}

void ScientificCamera::frame_available_callback(void*, unsigned short* image_buffer, int,
                                                unsigned char*, int, void* context) {
  const auto* target = static_cast<const FrameTarget*>(context);
  if (!target || !image_buffer) return;
  Frame* frame = target->frame.load();
  if (!frame || !frame->writable()) return;
  // The SDK's image holds image_width x image_height samples; a Frame of
  // another size would be filled from past its end, or left part stale.
  if (target->image_width.load() != frame->width || target->image_height.load() != frame->height)
    return;
  std::memcpy(frame->data, image_buffer, frame->sample_count() * sizeof(uint16_t));
  frame->mark_received();
}

}  // namespace pelorix
