// uvcbridge over V4L2: a media source is an opened /dev/video node, a source
// reader its mmap capture stream, a media buffer one dequeued V4L2 buffer.
#include "platform/uvcbridge/uvcbridge.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/uvcbridge/device_list.hpp"
#include "platform/uvcbridge/handles.hpp"
#include "platform/uvcbridge/utf.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"

using namespace pelorix::uvc;

namespace {

// A read waits this long for a frame before it returns without one, so that
// its caller gets to test its stop request.
constexpr int kReadWaitMs = 1000;
constexpr uint32_t kBufferCount = 4;

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

void signal_event(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd, &one, sizeof one);
}

struct Device {
  int fd = -1;
  int wake = -1;  // readable once the source is shut down
  std::atomic<bool> shut_down{false};
  std::mutex control_mutex;
  ~Device() {
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
  void shutdown() {
    shut_down = true;
    signal_event(wake);
  }
};

struct Mapping {
  void* start = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (start != MAP_FAILED) munmap(start, length);
  }
};

class Stream {
 public:
  explicit Stream(std::shared_ptr<Device> dev) : dev_(std::move(dev)), wake_(eventfd(0, EFD_CLOEXEC)) {}
  ~Stream() {
    stop_locked();
    if (wake_ >= 0) close(wake_);
  }
  bool ok() const { return wake_ >= 0; }
  const std::shared_ptr<Device>& device() const { return dev_; }

  void shutdown() {
    shut_down_ = true;
    signal_event(wake_);
  }

  HRESULT configure(uint32_t pixelformat, uint32_t width, uint32_t height, float fps) {
    std::lock_guard lock(mutex_);
    stop_locked();
    configured_ = false;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = pixelformat;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(dev_->fd, VIDIOC_S_FMT, &f) < 0) return hresult_from_errno(errno);
    // The driver picks the nearest format it has; anything else than asked for
    // is a media type the device does not offer.
    if (f.fmt.pix.width != width || f.fmt.pix.height != height ||
        f.fmt.pix.pixelformat != pixelformat)
      return UVC_E_INVALID_MEDIA_TYPE;
    const Fraction iv = frame_interval(fps);
    if (iv.denominator) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p.parm.capture.timeperframe.numerator = iv.numerator;
      p.parm.capture.timeperframe.denominator = iv.denominator;
      xioctl(dev_->fd, VIDIOC_S_PARM, &p);  // not every device sets its rate
    }
    configured_ = true;
    return UVC_S_OK;
  }

  // One dequeued buffer, or none.
  struct Sample {
    std::shared_ptr<Mapping> mapping;
    uint32_t index = 0;
    uint32_t generation = 0;
    uint32_t bytes = 0;
  };

  HRESULT read(Sample& out, bool& got) {
    got = false;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_ || dev_->shut_down) return UVC_E_SHUTDOWN;
      if (!configured_) return UVC_E_INVALID_MEDIA_TYPE;
      if (!streaming_) {
        const HRESULT hr = start_locked();
        if (hr < 0) return hr;
      }
    }
    pollfd fds[3] = {{dev_->fd, POLLIN, 0}, {wake_, POLLIN, 0}, {dev_->wake, POLLIN, 0}};
    const int r = poll(fds, 3, kReadWaitMs);
    if (shut_down_ || dev_->shut_down) return UVC_E_SHUTDOWN;
    if (r < 0) return errno == EINTR ? UVC_S_OK : hresult_from_errno(errno);
    if (r == 0) return UVC_S_OK;
    std::lock_guard lock(mutex_);
    if (!streaming_) return UVC_E_SHUTDOWN;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(dev_->fd, VIDIOC_DQBUF, &b) < 0)
      return errno == EAGAIN ? UVC_S_OK : hresult_from_errno(errno);
    if ((b.flags & V4L2_BUF_FLAG_ERROR) || b.index >= maps_.size()) {
      xioctl(dev_->fd, VIDIOC_QBUF, &b);  // a damaged frame is no sample
      return UVC_S_OK;
    }
    out.mapping = maps_[b.index];
    out.index = b.index;
    out.generation = generation_;
    out.bytes = std::min<uint32_t>(b.bytesused, uint32_t(maps_[b.index]->length));
    got = true;
    return UVC_S_OK;
  }

  // Gives a buffer back to the driver, unless the stream was restarted since.
  void requeue(const Sample& s) {
    std::lock_guard lock(mutex_);
    if (!streaming_ || s.generation != generation_) return;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = s.index;
    xioctl(dev_->fd, VIDIOC_QBUF, &b);
  }

 private:
  HRESULT start_locked() {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(dev_->fd, VIDIOC_REQBUFS, &req) < 0) return hresult_from_errno(errno);
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(dev_->fd, VIDIOC_QUERYBUF, &b) < 0) return fail_start(errno);
      auto m = std::make_shared<Mapping>();
      m->length = b.length;
      m->start = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, dev_->fd, b.m.offset);
      if (m->start == MAP_FAILED) return fail_start(errno);
      maps_.push_back(std::move(m));
      if (xioctl(dev_->fd, VIDIOC_QBUF, &b) < 0) return fail_start(errno);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(dev_->fd, VIDIOC_STREAMON, &type) < 0) return fail_start(errno);
    streaming_ = true;
    return UVC_S_OK;
  }

  HRESULT fail_start(int error) {
    streaming_ = true;  // so that stop_locked undoes what was done
    stop_locked();
    return hresult_from_errno(error);
  }

  void stop_locked() {
    if (!streaming_ && maps_.empty()) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(dev_->fd, VIDIOC_STREAMOFF, &type);
    maps_.clear();  // a buffer still locked by a caller keeps its own mapping
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(dev_->fd, VIDIOC_REQBUFS, &req);
    streaming_ = false;
    ++generation_;
  }

  std::shared_ptr<Device> dev_;
  int wake_;
  std::atomic<bool> shut_down_{false};
  std::mutex mutex_;
  bool configured_ = false;
  bool streaming_ = false;
  uint32_t generation_ = 0;
  std::vector<std::shared_ptr<Mapping>> maps_;
};

struct SourceHandle final : Handle {
  std::shared_ptr<Device> dev;
  void shutdown() noexcept override { dev->shutdown(); }
};

struct ReaderHandle final : Handle {
  std::shared_ptr<Stream> stream;
  void shutdown() noexcept override { stream->shutdown(); }
};

struct BufferHandle final : Handle {
  std::shared_ptr<Stream> stream;
  Stream::Sample sample;
  ~BufferHandle() override { stream->requeue(sample); }
};

struct Control {
  bool present = false;
  ControlRange range;
};

Control query_control(int fd, uint32_t id) {
  v4l2_queryctrl q{};
  q.id = id;
  Control c;
  if (xioctl(fd, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return c;
  c.present = true;
  c.range = {q.minimum, q.maximum, q.step, q.default_value};
  return c;
}

HRESULT set_control(int fd, uint32_t id, int32_t value) {
  v4l2_control c{};
  c.id = id;
  c.value = value;
  return xioctl(fd, VIDIOC_S_CTRL, &c) < 0 ? hresult_from_errno(errno) : UVC_S_OK;
}

bool get_control(int fd, uint32_t id, int32_t& value) {
  v4l2_control c{};
  c.id = id;
  if (xioctl(fd, VIDIOC_G_CTRL, &c) < 0) return false;
  value = c.value;
  return true;
}

// The controls of an opened device node.
class DevicePort final : public ControlPort {
 public:
  explicit DevicePort(int fd) : fd_(fd) {}
  bool query(uint32_t id, ControlRange& range) override {
    const Control c = query_control(fd_, id);
    if (c.present) range = c.range;
    return c.present;
  }
  HRESULT set(uint32_t id, int32_t value) override { return set_control(fd_, id, value); }

 private:
  int fd_;
};

HRESULT first_failure(HRESULT a, HRESULT b) { return a < 0 ? a : b; }

std::shared_ptr<Device> device_of(UVC_MediaSource* source) {
  auto* h = handle_cast<SourceHandle>(source);
  return h ? h->dev : nullptr;
}

HRESULT get_range(UVC_MediaSource* source, UVC_PropertyRange* range, uint32_t id, bool exposure) {
  auto dev = device_of(source);
  if (!dev || !range) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  std::lock_guard lock(dev->control_mutex);
  const Control c = query_control(dev->fd, id);
  if (!c.present) return UVC_E_NOT_SUPPORTED;
  int32_t mode = V4L2_EXPOSURE_MANUAL;
  const bool automatic = exposure && get_control(dev->fd, V4L2_CID_EXPOSURE_AUTO, mode) &&
                         mode != V4L2_EXPOSURE_MANUAL;
  *range = exposure ? exposure_range_us(c.range, automatic) : property_range(c.range);
  return UVC_S_OK;
}

void enumerate_sizes(int fd, uint32_t pixelformat, FormatDesc& desc) {
  auto intervals = [&](uint32_t w, uint32_t h) {
    std::vector<Fraction> out;
    v4l2_frmivalenum iv{};
    iv.pixel_format = pixelformat;
    iv.width = w;
    iv.height = h;
    for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
      if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        out.push_back({iv.discrete.numerator, iv.discrete.denominator});
      } else {  // a range: its fastest rate
        out.push_back({iv.stepwise.min.numerator, iv.stepwise.min.denominator});
        break;
      }
    }
    return out;
  };
  v4l2_frmsizeenum fs{};
  fs.pixel_format = pixelformat;
  for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      desc.sizes.push_back({fs.discrete.width, fs.discrete.height,
                            intervals(fs.discrete.width, fs.discrete.height)});
    } else {  // a range of sizes: its largest
      desc.sizes.push_back({fs.stepwise.max_width, fs.stepwise.max_height,
                            intervals(fs.stepwise.max_width, fs.stepwise.max_height)});
      break;
    }
  }
}

}  // namespace

UVCBRIDGE_API HRESULT UVC_Initialize(void) { return UVC_S_OK; }
UVCBRIDGE_API void UVC_Release(void) {}

UVCBRIDGE_API HRESULT UVC_CreateVideoSource(UVC_MediaSource** source, const char16_t* name) {
  if (!source) return UVC_E_POINTER;
  *source = nullptr;
  try {
    std::string utf8;
    if (!utf16_to_utf8(name, utf8)) return UVC_E_INVALIDARG;
    const std::string node = find_device_node(list_video_devices(), utf8);
    if (node.empty()) return UVC_E_NOT_FOUND;
    auto dev = std::make_shared<Device>();
    dev->fd = open(("/dev/" + node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (dev->fd < 0) return hresult_from_errno(errno);
    dev->wake = eventfd(0, EFD_CLOEXEC);
    if (dev->wake < 0) return hresult_from_errno(errno);
    v4l2_capability cap{};
    if (xioctl(dev->fd, VIDIOC_QUERYCAP, &cap) < 0) return hresult_from_errno(errno);
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return UVC_E_NOT_FOUND;
    auto h = std::make_unique<SourceHandle>();
    h->dev = std::move(dev);
    *source = reinterpret_cast<UVC_MediaSource*>(static_cast<Handle*>(h.release()));
    return UVC_S_OK;
  } catch (const std::bad_alloc&) {
    return UVC_E_OUTOFMEMORY;
  } catch (...) {
    return UVC_E_FAIL;
  }
}

UVCBRIDGE_API HRESULT UVC_CreateSourceReader(UVC_MediaSource* source, UVC_SourceReader** reader) {
  if (!reader) return UVC_E_POINTER;
  *reader = nullptr;
  auto dev = device_of(source);
  if (!dev) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  try {
    auto stream = std::make_shared<Stream>(dev);
    if (!stream->ok()) return hresult_from_errno(errno);
    auto h = std::make_unique<ReaderHandle>();
    h->stream = std::move(stream);
    *reader = reinterpret_cast<UVC_SourceReader*>(static_cast<Handle*>(h.release()));
    return UVC_S_OK;
  } catch (...) {
    return UVC_E_OUTOFMEMORY;
  }
}

UVCBRIDGE_API HRESULT UVC_ConfigureSourceReader(UVC_SourceReader* reader, const UVC_GUID* subtype,
                                                uint32_t width, uint32_t height, float framerate) {
  auto* h = handle_cast<ReaderHandle>(reader);
  if (!h || !subtype) return UVC_E_POINTER;
  const uint32_t pixelformat = pixelformat_for_subtype(*subtype);
  if (!pixelformat) return UVC_E_INVALIDARG;
  return h->stream->configure(pixelformat, width, height, framerate);
}

UVCBRIDGE_API HRESULT UVC_ReadVideoFrame(UVC_SourceReader* reader, UVC_MediaBuffer** buffer) {
  if (!buffer) return UVC_E_POINTER;
  *buffer = nullptr;
  auto* h = handle_cast<ReaderHandle>(reader);
  if (!h) return UVC_E_POINTER;
  try {
    std::shared_ptr<Stream> stream = h->stream;  // a pending read keeps the stream
    Stream::Sample s;
    bool got = false;
    const HRESULT hr = stream->read(s, got);
    if (hr < 0 || !got) return hr;
    auto b = std::make_unique<BufferHandle>();
    b->stream = std::move(stream);
    b->sample = std::move(s);
    *buffer = reinterpret_cast<UVC_MediaBuffer*>(static_cast<Handle*>(b.release()));
    return UVC_S_OK;
  } catch (...) {
    return UVC_E_OUTOFMEMORY;
  }
}

UVCBRIDGE_API HRESULT UVC_GetMediaTypeList(UVC_MediaType** list, uint32_t* count,
                                           UVC_SourceReader* reader) {
  auto* h = handle_cast<ReaderHandle>(reader);
  if (!h || !list || !count) return UVC_E_POINTER;
  try {
    const int fd = h->stream->device()->fd;
    std::vector<FormatDesc> formats;
    v4l2_fmtdesc fd_desc{};
    fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (fd_desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) == 0; ++fd_desc.index) {
      FormatDesc d;
      d.pixelformat = fd_desc.pixelformat;
      enumerate_sizes(fd, d.pixelformat, d);
      formats.push_back(std::move(d));
    }
    const auto types = media_types(formats);
    auto* out = static_cast<UVC_MediaType*>(std::calloc(types.size() + 1, sizeof(UVC_MediaType)));
    if (!out) return UVC_E_OUTOFMEMORY;
    std::copy(types.begin(), types.end(), out);
    *list = out;
    *count = uint32_t(types.size());
    return UVC_S_OK;
  } catch (...) {
    return UVC_E_OUTOFMEMORY;
  }
}

UVCBRIDGE_API void UVC_FreeMediaTypeList(UVC_MediaType** list) {
  if (!list) return;
  std::free(*list);
  *list = nullptr;
}

UVCBRIDGE_API HRESULT UVC_LockBuffer(UVC_MediaBuffer* buffer, uint8_t** data, uint32_t* length) {
  auto* h = handle_cast<BufferHandle>(buffer);
  if (!h || !data) return UVC_E_POINTER;
  *data = static_cast<uint8_t*>(h->sample.mapping->start);
  if (length) *length = h->sample.bytes;
  return UVC_S_OK;
}

UVCBRIDGE_API HRESULT UVC_UnlockBuffer(UVC_MediaBuffer* buffer) {
  return handle_cast<BufferHandle>(buffer) ? UVC_S_OK : UVC_E_POINTER;
}

UVCBRIDGE_API uint32_t UVC_ReleaseObject(void* object) { return release_handle(object); }

UVCBRIDGE_API HRESULT UVC_SetExposureAndGain(UVC_MediaSource* source, uint32_t exposure_us,
                                             uint8_t gain) {
  auto dev = device_of(source);
  if (!dev) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  std::lock_guard lock(dev->control_mutex);
  DevicePort port(dev->fd);
  return set_exposure_and_gain(port, exposure_us, gain);
}

UVCBRIDGE_API HRESULT UVC_SetExposureAndGainAuto(UVC_MediaSource* source) {
  auto dev = device_of(source);
  if (!dev) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  std::lock_guard lock(dev->control_mutex);
  // UVC cameras offer automatic exposure as aperture priority, some as auto.
  HRESULT hr = set_control(dev->fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY);
  if (hr < 0) hr = set_control(dev->fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO);
  if (query_control(dev->fd, V4L2_CID_AUTOGAIN).present)
    hr = first_failure(hr, set_control(dev->fd, V4L2_CID_AUTOGAIN, 1));
  return hr;
}

UVCBRIDGE_API HRESULT UVC_SetAwbEnable(UVC_MediaSource* source, int enable) {
  auto dev = device_of(source);
  if (!dev) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  std::lock_guard lock(dev->control_mutex);
  DevicePort port(dev->fd);
  return set_clamped(port, V4L2_CID_AUTO_WHITE_BALANCE, enable ? 1 : 0);
}

UVCBRIDGE_API HRESULT UVC_SetBacklightCompensation(UVC_MediaSource* source, int32_t value) {
  auto dev = device_of(source);
  if (!dev) return UVC_E_POINTER;
  if (dev->shut_down) return UVC_E_SHUTDOWN;
  std::lock_guard lock(dev->control_mutex);
  DevicePort port(dev->fd);
  return set_clamped(port, V4L2_CID_BACKLIGHT_COMPENSATION, value);
}

UVCBRIDGE_API HRESULT UVC_GetExposureRange(UVC_MediaSource* source, UVC_PropertyRange* range) {
  return get_range(source, range, V4L2_CID_EXPOSURE_ABSOLUTE, true);
}

UVCBRIDGE_API HRESULT UVC_GetGainRange(UVC_MediaSource* source, UVC_PropertyRange* range) {
  return get_range(source, range, V4L2_CID_GAIN, false);
}

UVCBRIDGE_API HRESULT UVC_GetBacklightCompensationRange(UVC_MediaSource* source,
                                                        UVC_PropertyRange* range) {
  return get_range(source, range, V4L2_CID_BACKLIGHT_COMPENSATION, false);
}
