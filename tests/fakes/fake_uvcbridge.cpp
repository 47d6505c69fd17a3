// The fake uvcbridge: scripted devices behind the real handle model, so the
// real uvcshim and the drivers above it run end to end without hardware.
#include "fake_uvcbridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uvcbridge/device_list.hpp"
#include "platform/uvcbridge/handles.hpp"
#include "platform/uvcbridge/utf.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"

using namespace pelorix::uvc;

namespace {

// How long a read waits before it comes back without a frame.
constexpr auto kFramePeriod = std::chrono::milliseconds(2);

struct Device {
  std::string name;
  std::vector<UVC_MediaType> types;
  // Shared with the buffers handed out, so a read copies nothing.
  std::shared_ptr<const std::vector<uint8_t>> frame = std::make_shared<std::vector<uint8_t>>();
  HRESULT configure_result = UVC_S_OK;
  std::optional<UVC_PropertyRange> backlight;
  HRESULT list_result = UVC_S_OK;
  std::deque<int> events;
  bool paused = false;
  bool stalled = false;
  bool unplugged = false;
};

struct World {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Device>> devices;
  HRESULT initialize_result = UVC_S_OK;
  FakeUvcState state{};
};

World& world() {
  static World w;
  return w;
}

template <class F>
auto with_world(F f) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return f(w);
}

// Live objects, counted without the world's lock (handles come and go under it).
std::atomic<int32_t> live_sources{0}, live_readers{0}, live_buffers{0};

struct Counted : Handle {
  std::atomic<int32_t>& counter;
  explicit Counted(std::atomic<int32_t>& c) : counter(c) { ++counter; }
  ~Counted() override { --counter; }
};

struct Source final : Counted {
  std::shared_ptr<Device> dev;
  Source() : Counted(live_sources) {}
};

struct Reader final : Counted {
  struct Shared {
    std::shared_ptr<Device> dev;
    bool configured = false;
    bool shut_down = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Reader() : Counted(live_readers) {}
  void shutdown() noexcept override {
    with_world([&](World&) { shared->shut_down = true; });
    world().wake.notify_all();
  }
};

struct Buffer final : Counted {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint32_t length = 0;
  bool lock_fails = false;
  Buffer() : Counted(live_buffers) {}
};

std::shared_ptr<Device> device(int id) {
  auto& w = world();
  return (id >= 0 && size_t(id) < w.devices.size()) ? w.devices[size_t(id)] : nullptr;
}

template <class T>
T* out_handle(std::unique_ptr<T> h) {
  return reinterpret_cast<T*>(static_cast<Handle*>(h.release()));
}

}  // namespace

FAKE_UVC_API void fake_uvc_reset(void) {
  with_world([](World& w) {
    w.devices.clear();
    w.initialize_result = UVC_S_OK;
    const int32_t pending = w.state.pending_reads, stalled = w.state.stalled_reads;
    w.state = FakeUvcState{};
    w.state.pending_reads = pending;
    w.state.stalled_reads = stalled;
  });
}

FAKE_UVC_API void fake_uvc_set_initialize_result(HRESULT result) {
  with_world([&](World& w) { w.initialize_result = result; });
}

FAKE_UVC_API int fake_uvc_add_device(const char* name) {
  return with_world([&](World& w) {
    auto d = std::make_shared<Device>();
    d->name = name;
    w.devices.push_back(d);
    return int(w.devices.size() - 1);
  });
}

FAKE_UVC_API void fake_uvc_add_media_type(int id, int32_t width, int32_t height, float fps,
                                          uint32_t fourcc, const char* name) {
  with_world([&](World&) {
    if (auto d = device(id)) {
      UVC_MediaType t{};
      t.width = width;
      t.height = height;
      t.framerate = fps;
      t.subtype = video_subtype(fourcc);
      std::strncpy(t.name, name, sizeof t.name);  // a name filling all 64 bytes stays unterminated
      d->types.push_back(t);
    }
  });
}

FAKE_UVC_API void fake_uvc_set_frame(int id, const uint8_t* data, uint32_t size) {
  with_world([&](World&) {
    if (auto d = device(id)) d->frame = std::make_shared<std::vector<uint8_t>>(data, data + size);
  });
}

FAKE_UVC_API void fake_uvc_fail_configure(int id, HRESULT result) {
  with_world([&](World&) {
    if (auto d = device(id)) d->configure_result = result;
  });
}

FAKE_UVC_API void fake_uvc_set_backlight_range(int id, int32_t min, int32_t max) {
  with_world([&](World&) {
    if (auto d = device(id)) d->backlight = UVC_PropertyRange{min, max, 1, min, 0};
  });
}

FAKE_UVC_API void fake_uvc_fail_media_type_list(int id, HRESULT result) {
  with_world([&](World&) {
    if (auto d = device(id)) d->list_result = result;
  });
}

FAKE_UVC_API void fake_uvc_queue_event(int id, int event) {
  with_world([&](World&) {
    if (auto d = device(id)) d->events.push_back(event);
  });
}

FAKE_UVC_API void fake_uvc_pause(int id, int paused) {
  with_world([&](World&) {
    if (auto d = device(id)) d->paused = paused != 0;
  });
}

FAKE_UVC_API void fake_uvc_stall(int id, int stalled) {
  with_world([&](World&) {
    if (auto d = device(id)) d->stalled = stalled != 0;
  });
  world().wake.notify_all();
}

FAKE_UVC_API void fake_uvc_unplug(int id) {
  with_world([&](World&) {
    if (auto d = device(id)) d->unplugged = true;
  });
  world().wake.notify_all();
}

FAKE_UVC_API void fake_uvc_get_state(FakeUvcState* state) {
  with_world([&](World& w) { *state = w.state; });
  state->live_sources = live_sources;
  state->live_readers = live_readers;
  state->live_buffers = live_buffers;
}

UVCBRIDGE_API HRESULT UVC_Initialize(void) {
  return with_world([](World& w) {
    ++w.state.initialize_calls;
    return w.initialize_result;
  });
}

UVCBRIDGE_API void UVC_Release(void) {
  with_world([](World& w) { ++w.state.release_calls; });
}

UVCBRIDGE_API HRESULT UVC_CreateVideoSource(UVC_MediaSource** source, const char16_t* name) {
  if (!source) return UVC_E_POINTER;
  *source = nullptr;
  std::string utf8;
  if (!utf16_to_utf8(name, utf8)) {
    with_world([](World& w) { ++w.state.null_name_calls; });
    return UVC_E_INVALIDARG;
  }
  // Names as uvcbridge gives them: the card name, "<name> #k" for the k-th
  // device of one name, or the node name ("video<id>").
  std::shared_ptr<Device> found = with_world([&](World& w) {
    std::vector<VideoDevice> list;
    for (size_t i = 0; i < w.devices.size(); ++i)
      list.push_back({"video" + std::to_string(i), w.devices[i]->name});
    const std::string node = find_device_node(list, utf8);
    return node.empty() ? std::shared_ptr<Device>() : w.devices[std::stoul(node.substr(5))];
  });
  if (!found) return UVC_E_NOT_FOUND;
  auto h = std::make_unique<Source>();
  h->dev = std::move(found);
  *source = reinterpret_cast<UVC_MediaSource*>(out_handle(std::move(h)));
  return UVC_S_OK;
}

UVCBRIDGE_API HRESULT UVC_CreateSourceReader(UVC_MediaSource* source, UVC_SourceReader** reader) {
  if (!reader) return UVC_E_POINTER;
  *reader = nullptr;
  auto* s = handle_cast<Source>(source);
  if (!s) return UVC_E_POINTER;
  auto h = std::make_unique<Reader>();
  h->shared->dev = s->dev;
  *reader = reinterpret_cast<UVC_SourceReader*>(out_handle(std::move(h)));
  return UVC_S_OK;
}

UVCBRIDGE_API HRESULT UVC_ConfigureSourceReader(UVC_SourceReader* reader, const UVC_GUID* subtype,
                                                uint32_t width, uint32_t height, float framerate) {
  auto* r = handle_cast<Reader>(reader);
  if (!r || !subtype) return UVC_E_POINTER;
  return with_world([&](World& w) {
    ++w.state.configure_calls;
    w.state.configured_fourcc = subtype->Data1;
    w.state.configured_width = width;
    w.state.configured_height = height;
    w.state.configured_fps = framerate;
    const HRESULT hr = r->shared->dev->configure_result;
    if (hr >= 0) r->shared->configured = true;
    return hr;
  });
}

UVCBRIDGE_API HRESULT UVC_ReadVideoFrame(UVC_SourceReader* reader, UVC_MediaBuffer** buffer) {
  if (!buffer) return UVC_E_POINTER;
  *buffer = nullptr;
  auto* r = handle_cast<Reader>(reader);
  if (!r) return UVC_E_POINTER;
  // A pending read holds the reader's state, not the handle.
  const std::shared_ptr<Reader::Shared> shared = r->shared;
  auto& w = world();
  std::unique_lock lock(w.mutex);
  ++w.state.pending_reads;
  struct Done {
    World& w;
    ~Done() { --w.state.pending_reads; }
  } done{w};
  const auto& dev = shared->dev;
  if (dev->stalled) {
    ++w.state.stalled_reads;
    w.wake.wait(lock, [&] { return !dev->stalled || shared->shut_down || dev->unplugged; });
    --w.state.stalled_reads;
  }
  w.wake.wait_for(lock, kFramePeriod, [&] { return shared->shut_down || dev->unplugged; });
  if (shared->shut_down) return UVC_E_SHUTDOWN;
  if (dev->unplugged) return UVC_E_DEVICE_NOT_CONNECTED;
  if (!shared->configured) return UVC_E_INVALID_MEDIA_TYPE;
  if (dev->paused) return UVC_S_OK;
  auto h = std::make_unique<Buffer>();
  int event = 0;
  if (!dev->events.empty()) {
    event = dev->events.front();
    dev->events.pop_front();
  }
  if (event == FAKE_UVC_DROP) return UVC_S_OK;
  h->bytes = dev->frame;
  h->length = uint32_t(dev->frame->size());
  if (event == FAKE_UVC_SHORT) h->length /= 2;
  if (event == FAKE_UVC_EMPTY) h->length = 0;
  h->lock_fails = event == FAKE_UVC_LOCK_FAIL;
  ++w.state.frames_read;
  *buffer = reinterpret_cast<UVC_MediaBuffer*>(out_handle(std::move(h)));
  return UVC_S_OK;
}

UVCBRIDGE_API HRESULT UVC_GetMediaTypeList(UVC_MediaType** list, uint32_t* count,
                                           UVC_SourceReader* reader) {
  auto* r = handle_cast<Reader>(reader);
  if (!r || !list || !count) return UVC_E_POINTER;
  return with_world([&](World&) {
    const auto& dev = r->shared->dev;
    if (dev->list_result < 0) return dev->list_result;
    auto* out = static_cast<UVC_MediaType*>(std::calloc(dev->types.size() + 1, sizeof(UVC_MediaType)));
    if (!out) return UVC_E_OUTOFMEMORY;
    std::copy(dev->types.begin(), dev->types.end(), out);
    *list = out;
    *count = uint32_t(dev->types.size());
    return dev->list_result;
  });
}

UVCBRIDGE_API void UVC_FreeMediaTypeList(UVC_MediaType** list) {
  if (!list) return;
  std::free(*list);
  *list = nullptr;
}

UVCBRIDGE_API HRESULT UVC_LockBuffer(UVC_MediaBuffer* buffer, uint8_t** data, uint32_t* length) {
  auto* b = handle_cast<Buffer>(buffer);
  if (!b || !data) return UVC_E_POINTER;
  with_world([](World& w) { ++w.state.locks; });
  if (b->lock_fails) return UVC_E_FAIL;
  // An empty buffer still has an address, as a real one does.
  static uint8_t empty = 0;
  *data = b->bytes->empty() ? &empty : const_cast<uint8_t*>(b->bytes->data());
  if (length) *length = b->length;
  return UVC_S_OK;
}

UVCBRIDGE_API HRESULT UVC_UnlockBuffer(UVC_MediaBuffer* buffer) {
  return handle_cast<Buffer>(buffer) ? UVC_S_OK : UVC_E_POINTER;
}

UVCBRIDGE_API uint32_t UVC_ReleaseObject(void* object) { return release_handle(object); }

namespace {
// Runs `f` on the source's device state; UVC_E_POINTER for a bad handle.
template <class F>
HRESULT on_source(UVC_MediaSource* source, F f) {
  auto* s = handle_cast<Source>(source);
  if (!s) return UVC_E_POINTER;
  return with_world([&](World& w) {
    if (s->dev->unplugged) return UVC_E_DEVICE_NOT_CONNECTED;
    f(w.state);
    return UVC_S_OK;
  });
}
}  // namespace

UVCBRIDGE_API HRESULT UVC_SetExposureAndGain(UVC_MediaSource* source, uint32_t exposure_us,
                                             uint8_t gain) {
  return on_source(source, [&](FakeUvcState& st) {
    ++st.exposure_gain_calls;
    st.last_exposure = exposure_us;
    st.last_gain = gain;
  });
}

UVCBRIDGE_API HRESULT UVC_SetExposureAndGainAuto(UVC_MediaSource* source) {
  return on_source(source, [](FakeUvcState&) {});
}

UVCBRIDGE_API HRESULT UVC_SetAwbEnable(UVC_MediaSource* source, int enable) {
  return on_source(source, [&](FakeUvcState& st) {
    ++st.awb_calls;
    st.last_awb = enable;
  });
}

UVCBRIDGE_API HRESULT UVC_SetBacklightCompensation(UVC_MediaSource* source, int32_t value) {
  return on_source(source, [&](FakeUvcState& st) {
    ++st.backlight_calls;
    st.last_backlight = value;
  });
}

namespace {
HRESULT fixed_range(UVC_MediaSource* source, UVC_PropertyRange* range, UVC_PropertyRange value) {
  if (!range) return UVC_E_POINTER;
  const HRESULT hr = on_source(source, [](FakeUvcState&) {});
  if (hr >= 0) *range = value;
  // A positive success code, which uvcshim must report as 0.
  return hr < 0 ? hr : 1;
}
}  // namespace

UVCBRIDGE_API HRESULT UVC_GetExposureRange(UVC_MediaSource* source, UVC_PropertyRange* range) {
  return fixed_range(source, range, {100, 100000, 100, 10000, 0});
}

UVCBRIDGE_API HRESULT UVC_GetGainRange(UVC_MediaSource* source, UVC_PropertyRange* range) {
  return fixed_range(source, range, {0, 255, 1, 64, 0});
}

UVCBRIDGE_API HRESULT UVC_GetBacklightCompensationRange(UVC_MediaSource* source,
                                                        UVC_PropertyRange* range) {
  auto* s = handle_cast<Source>(source);
  if (!range || !s) return UVC_E_POINTER;
  const auto backlight = with_world([&](World&) { return s->dev->backlight; });
  if (!backlight) return UVC_E_NOT_SUPPORTED;  // no backlight control unless scripted
  *range = *backlight;
  return UVC_S_OK;
}
