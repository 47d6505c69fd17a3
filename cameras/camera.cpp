#include "cameras/camera.hpp"

#include <new>

#include "common/errors.hpp"

namespace pelorix {

const Dict& DFLT_CAMERA_SETTINGS() {
  static const Dict d{{"exposure_time_us", 50000},
                      {"gain", 100},
                      {"number_of_frames_to_buffer", 10},
                      {"pixel_size", 3.45e-06},
                      {"video_format", 0}};
  return d;
}

std::shared_ptr<Frame> Frame::allocate(int64_t width, int64_t height, uint16_t bit_depth,
                                       uint16_t max_value) {
  if (width < 0 || height < 0) throw std::bad_alloc();
  auto f = std::make_shared<Frame>();
  const size_t n = size_t(width) * size_t(height);
  f->storage_ = std::make_unique<uint16_t[]>(n);  // value-initialised: zeros
  f->data = f->storage_.get();
  f->width = width;
  f->height = height;
  f->bit_depth = bit_depth;
  f->max_value = max_value;
  return f;
}

Camera::Camera(std::optional<std::string> serial_number, const Dict* camera_settings,
               log::Logger logger)
    : logger_(std::move(logger)), serial_number_(std::move(serial_number)) {
  const Dict& s = camera_settings ? *camera_settings : DFLT_CAMERA_SETTINGS();
  exposure_time_us_ = s.at("exposure_time_us").to_int("exposure_time_us");
  gain_ = s.at("gain").to_int("gain");
  number_of_frames_to_buffer_ =
      s.at("number_of_frames_to_buffer").to_int("number_of_frames_to_buffer");
  pixel_size_ = s.at("pixel_size").to_double("pixel_size");
}

void Camera::set_settings(const Dict& s) {
  if (auto v = s.get("exposure_time_us")) store_exposure_time_us(v->to_int("exposure_time_us"));
  if (auto v = s.get("gain")) store_gain(v->to_int("gain"));
  if (auto v = s.get("number_of_frames_to_buffer"))
    set_number_of_frames_to_buffer(v->to_int("number_of_frames_to_buffer"));
  if (auto v = s.get("pixel_size")) set_pixel_size(v->to_double("pixel_size"));
}

void Camera::set_frame_callback(FramePtr) {
  throw NotImplementedError("set_frame_callback must be implemented in subclass");
}

void Camera::enter() {
  throw NotImplementedError("Context entry (__enter__) must be implemented in subclass");
}

void Camera::exit() {
  throw NotImplementedError("Context exit (__exit__) must be implemented in subclass");
}

void Camera::set_camera_type(int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX)
    throw OverflowError("camera_type out of range: " + std::to_string(value));
  camera_type_.store(static_cast<CameraType>(value));
}

void Camera::set_bit_depth(int64_t v) {
  if (v < 0 || v > 65535) throw OverflowError("bit_depth out of range: " + std::to_string(v));
  bit_depth_.store(static_cast<uint16_t>(v));
}

void Camera::set_max_value(int64_t v) {
  if (v < 0 || v > 65535) throw OverflowError("max_value out of range: " + std::to_string(v));
  max_value_.store(static_cast<uint16_t>(v));
}

FramePtr Camera::frame() const {
  std::lock_guard lock(frame_mutex_);
  return frame_;
}

std::shared_ptr<Event> Camera::frame_event() const {
  std::lock_guard lock(frame_mutex_);
  return frame_event_;
}

void Camera::set_frame_event(std::shared_ptr<Event> e) {
  std::lock_guard lock(frame_mutex_);
  frame_event_ = std::move(e);
}

void Camera::store_frame(FramePtr frame) {
  std::lock_guard lock(frame_mutex_);
  frame_ = std::move(frame);
}

}  // namespace pelorix
