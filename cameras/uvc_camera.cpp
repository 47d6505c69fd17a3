#include "cameras/uvc_camera.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

namespace pelorix {
namespace {

constexpr std::chrono::duration<double> kStartWait{10.0};
constexpr std::chrono::duration<double> kJoinWait{5.0};

int64_t dimension(const Dict& s, std::string_view key, int64_t fallback) {
  const Value* v = s.get(key);
  const int64_t n = v ? v->to_int(key) : fallback;
  if (n < 0) throw ValueError("negative dimensions are not allowed");
  return n;
}

}  // namespace

UvcDevice::~UvcDevice() {
  if (source_reader) fns->uvc_free_source_reader(source_reader);
  if (media_source) fns->uvc_free_media_source(media_source);
}

uint32_t device_exposure(int64_t exposure_us) {
  return uint32_t(std::clamp<int64_t>(exposure_us, 0, std::numeric_limits<uint32_t>::max()));
}

uint8_t device_gain(int64_t gain) { return uint8_t(std::clamp<int64_t>(gain, 0, 255)); }

UvcCamera::UvcCamera(const Kind& kind, std::optional<std::string> serial_number,
                     const Dict* camera_settings, log::Logger logger)
    : Camera(std::move(serial_number), camera_settings, std::move(logger)),
      kind_(kind),
      buffer_width_(dimension(camera_settings ? *camera_settings : DFLT_CAMERA_SETTINGS(), "width",
                              kind.default_width)),
      buffer_height_(dimension(camera_settings ? *camera_settings : DFLT_CAMERA_SETTINGS(),
                               "height", kind.default_height)),
      camera_settings_(camera_settings ? *camera_settings : DFLT_CAMERA_SETTINGS()) {
  set_camera_type(kind.type);
  if (!uvcshim_driver::is_initialized())
    throw RuntimeError("UVCSHIM driver not initialized - Manager must be created first");
  fns_ = std::make_shared<const uvcshim_driver::Functions>(uvcshim_driver::functions());
  set_stop_flag(std::make_shared<Event>());
  set_width(buffer_width_);
  set_height(buffer_height_);
  buffer_.assign(size_t(buffer_width_) * size_t(buffer_height_), 0);
}

UvcCamera::~UvcCamera() {
  try {
    close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in %s.__del__: %s\n", kind_.class_name, e.what());
  }
}

Dict UvcCamera::camera_settings() const {
  std::lock_guard lock(settings_mutex_);
  return camera_settings_;
}

void UvcCamera::set_camera_settings(Dict settings) {
  std::lock_guard lock(settings_mutex_);
  camera_settings_ = std::move(settings);
}

void UvcCamera::update_camera_setting(std::string_view key, Value value) {
  std::lock_guard lock(settings_mutex_);
  camera_settings_.set(key, std::move(value));
}

std::optional<std::string> UvcCamera::device_name() const {
  std::lock_guard lock(settings_mutex_);
  return opened_by_name_ ? device_name_ : serial_number();
}

UvcDevicePtr UvcCamera::device() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

int32_t UvcCamera::create_source_and_reader(const char* name, UvcDevicePtr& dev) {
  dev = std::make_shared<UvcDevice>(fns_);
  {
    std::lock_guard lock(device_mutex_);
    device_ = dev;
  }
  int32_t result = fns_->uvc_create_video_source(&dev->media_source, name);
  if (result != UVCSHIM_OK) {
    if (logger()) logger()->error("uvc_create_video_source failed: {}", result);
  } else {
    result = fns_->uvc_create_source_reader(dev->media_source, &dev->source_reader);
    if (result != UVCSHIM_OK && logger())
      logger()->error("uvc_create_source_reader failed: {}", result);
  }
  if (result != UVCSHIM_OK) {
    deinit_uvc();
    dev.reset();
  }
  return result;
}

void UvcCamera::deinit_uvc() {
  UvcDevicePtr old;
  {
    std::lock_guard lock(device_mutex_);
    old = std::move(device_);
    device_.reset();
  }
  // `old` goes here; a thread still holding the device releases it later.
}

void UvcCamera::set_frame_callback(FramePtr frame) {
  if (frame) frame->mark_received();
  store_frame(std::move(frame));
  if (logger()) logger()->info("Frame callback set");
}

void UvcCamera::enter() {
  auto start = std::make_shared<StartState>();
  if (!thread_.started() || !thread_running_) {
    // A new thread gets a new stop request: the one of a thread that outlived
    // close stays set, so the two never run side by side.
    auto self = std::static_pointer_cast<UvcCamera>(shared_from_this());
    if (!thread_.start(
            kind_.thread_name,
            [self, start](const Event& stop) { self->acquisition_main(*start, stop); }, kJoinWait))
      throw RuntimeError(
          "Camera initialization failed: the previous acquisition thread has not ended");
    set_stop_flag(thread_.stop_request());
    thread_running_ = true;
    if (logger()) logger()->info("Acquisition thread started, waiting for init...");
  }
  // A thread that is already running never reports on this entering's
  // hand-shake, so entering twice runs into the time-out.
  if (!start->ready.wait_for(kStartWait)) {
    stop_flag()->set();
    throw RuntimeError("Camera initialization timed out");
  }
  if (!start->error.empty()) {
    stop_flag()->set();
    throw RuntimeError("Camera initialization failed: " + start->error);
  }
  if (logger()) logger()->info("Camera initialized and streaming");
}

void UvcCamera::exit() {
  if (logger()) logger()->info("{}.__exit__", kind_.class_name);
  close();
}

void UvcCamera::close() {
  if (kind_.close_message && logger()) logger()->info(kind_.close_message);
  store_frame(nullptr);
  if (stop_flag()) stop_flag()->set();
  if (thread_.started() && thread_running_) {
    // The thread itself may drop the last reference to the driver; it then
    // ends on its own and is not waited for.
    if (!thread_.on_this_thread()) {
      if (logger()) logger()->info(kind_.wait_message);
      if (!thread_.join_for(kJoinWait) && logger())
        logger()->warn(
            "Acquisition thread still alive after 5s timeout - proceeding with UVC cleanup to "
            "unblock it");
    }
    thread_running_ = false;
  }
  if (is_open()) {
    deinit_uvc();
    set_is_open(false);
  }
}

void UvcCamera::open(std::optional<std::string> name) {
  if (logger()) logger()->info("{}{}", kind_.open_message, name.value_or("None"));
  {
    std::lock_guard lock(settings_mutex_);
    device_name_ = std::move(name);
    opened_by_name_ = true;
  }
  std::lock_guard lock(thread_lock_);
  if (is_open()) return;
  const int32_t result = open_uvc_camera();
  if (result == UVCSHIM_OK) {
    set_is_open(true);
    set_stop_flag(std::make_shared<Event>());
    thread_event_.set();
  } else if (logger()) {
    logger()->error("Failed to open camera: {}", result);
  }
}

void UvcCamera::acquisition_main(StartState& start, const Event& stop) {
  try {
    if (!is_open()) {
      const int32_t result = open_uvc_camera();
      if (result != UVCSHIM_OK) {
        start.error = "Failed to open camera: error " + std::to_string(result);
        start.ready.set();
        return;
      }
      set_is_open(true);
      if (logger()) logger()->info("Camera opened on acquisition thread");
    }
  } catch (const std::exception& e) {
    start.error = *e.what() ? e.what() : "unknown error";
    start.ready.set();
    return;
  }
  start.ready.set();
  // The loop holds the device: a close that stops waiting releases only its
  // own reference.
  const UvcDevicePtr dev = device();
  if (dev) frame_loop(*dev, stop);
  if (logger()) logger()->info("Acquisition thread exited");
}

FramePtr UvcCamera::free_frame() const {
  FramePtr f = frame();
  return (f && f->writable()) ? f : nullptr;
}

void UvcCamera::deliver(const FramePtr& f, size_t samples) {
  // A record smaller than the frame would be written past its end.
  if (!f || !f->data || f->sample_count() < samples || samples > buffer_.size()) return;
  std::memcpy(f->data, buffer_.data(), samples * sizeof(uint16_t));
  f->mark_received();
  if (auto e = frame_event()) e->set();
}

void UvcCamera::report_error(const char* operation, const std::exception& e) {
  std::fprintf(stderr, "Exception in %s: %s\n", operation, e.what());
}

}  // namespace pelorix
