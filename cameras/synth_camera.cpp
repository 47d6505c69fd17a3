#include "cameras/synth_camera.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "common/errors.hpp"

namespace pelorix {

SynthCamera::SynthCamera(std::optional<std::string> serial_number, const Dict* camera_settings,
                         log::Logger logger, int32_t fps, std::optional<std::string> pattern,
                         int64_t width, int64_t height)
    : Camera(std::move(serial_number), camera_settings, std::move(logger)),
      fps_(fps),
      pattern_(std::move(pattern)) {
  if (width < 0 || height < 0) throw ValueError("SynthCamera: width and height must be >= 0");
  set_width(width);
  set_camera_type(CAMERA_TYPE_SIMULATED);
  set_height(height);
  set_bit_depth(10);
  set_max_value(1023);
  set_stop_flag(std::make_shared<Event>());
  raw_arr_.assign(size_t(width) * size_t(height), 0);
}

SynthCamera::~SynthCamera() {
  try {
    close();
  } catch (...) {
  }
}

std::optional<std::string> SynthCamera::pattern() const {
  std::lock_guard lock(pattern_mutex_);
  return pattern_;
}

void SynthCamera::set_pattern(std::optional<std::string> p) {
  std::lock_guard lock(pattern_mutex_);
  pattern_ = std::move(p);
}

void SynthCamera::set_frame_callback(FramePtr frame) {
  if (frame) frame->mark_received();
  store_frame(std::move(frame));
  if (logger()) logger()->info("SynthCamera: frame callback set");
}

void SynthCamera::enter() {
  auto self = std::static_pointer_cast<SynthCamera>(shared_from_this());
  // Two threads would render into one raw buffer: one still running from
  // before is stopped first.
  if (!thread_.start(
          "SimCam-" + serial_text(), [self](const Event& stop) { self->frame_loop(stop); },
          std::chrono::duration<double>(5.0)))
    throw RuntimeError("SynthCamera: the previous frame thread has not ended");
  set_stop_flag(thread_.stop_request());
  set_is_open(true);
}

void SynthCamera::exit() { leave(); }

void SynthCamera::close() {
  if (is_open()) leave();
}

void SynthCamera::leave() {
  stop_flag()->set();
  if (thread_.is_alive()) thread_.join_for(std::chrono::duration<double>(5.0));
  set_is_open(false);
  store_frame(nullptr);
}

void SynthCamera::frame_loop(const Event& stop) {
  using clock = std::chrono::steady_clock;
  const std::chrono::duration<double> interval(1.0 / std::max(1, fps_.load()));
  while (!stop.is_set()) {
    const auto t0 = clock::now();
    synthesize_frame();
    deliver_frame();
    const auto remaining = interval - (clock::now() - t0);
    if (remaining.count() > 0) std::this_thread::sleep_for(remaining);
  }
}

void SynthCamera::synthesize_frame() {
  const int64_t H = height(), W = width();
  const int64_t n = frame_number_.load();
  const auto name = pattern();
  const size_t count = size_t(H) * size_t(W);
  if (count != raw_arr_.size())
    throw ValueError("SynthCamera: frame size " + std::to_string(H) + "x" + std::to_string(W) +
                     " differs from the raw buffer");
  const uint16_t M = max_value();
  uint16_t* out = raw_arr_.data();

  if (name == "gradient") {
    // c / W * M, each step in 32-bit float, truncated; every row is equal.
    const float fw = float(W), fm = float(M);
    for (int64_t c = 0; c < W; ++c) {
      const float q = float(c) / fw;
      out[c] = static_cast<uint16_t>(q * fm);
    }
    for (int64_t r = 1; r < H; ++r) std::memcpy(out + r * W, out, size_t(W) * sizeof(uint16_t));
  } else if (name == "checkerboard") {
    for (int64_t r = 0; r < H; ++r)
      for (int64_t c = 0; c < W; ++c) out[r * W + c] = ((r + c) & 1) ? M : 0;
  } else {
    // ((sin(x_c + phi) + sin(y_r) + 2) / 4) * M in 32-bit float; x and y run
    // evenly from 0 to 4*pi, both ends included. The sum is separable, so the
    // sines are taken once per column and once per row.
    constexpr double four_pi = 4.0 * std::numbers::pi;
    const float phi = float(double(n) * 0.05);
    auto axis = [&](int64_t count_, int64_t i) -> float {
      if (count_ > 1 && i == count_ - 1) return float(four_pi);
      const double step = count_ > 1 ? four_pi / double(count_ - 1) : 0.0;
      return float(double(i) * step);
    };
    sin_x_.resize(size_t(W));
    sin_y_.resize(size_t(H));
    for (int64_t c = 0; c < W; ++c) sin_x_[size_t(c)] = std::sin(axis(W, c) + phi);
    for (int64_t r = 0; r < H; ++r) sin_y_[size_t(r)] = std::sin(axis(H, r));
    const float fm = float(M);
    for (int64_t r = 0; r < H; ++r) {
      const float sy = sin_y_[size_t(r)];
      uint16_t* row = out + r * W;
      for (int64_t c = 0; c < W; ++c)
        row[c] = static_cast<uint16_t>(((sin_x_[size_t(c)] + sy + 2.0f) / 4.0f) * fm);
    }
  }
  frame_number_.fetch_add(1);
}

void SynthCamera::deliver_frame() {
  FramePtr f = frame();
  // A record smaller than the raw frame would be written past its end.
  if (!f || !f->writable() || f->sample_count() < raw_arr_.size()) return;
  std::memcpy(f->data, raw_arr_.data(), raw_arr_.size() * sizeof(uint16_t));
  f->mark_received();
  if (auto e = frame_event()) e->set();
}

}  // namespace pelorix
