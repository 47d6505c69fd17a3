// uvcshim over uvcbridge. Its own work: the name to UTF-16, the format code to
// a video subtype, uvcbridge's media types to flat caller-owned records, and
// normalising the white-balance switch. It keeps no state but the loaded
// uvcbridge.
#include "includes/uvcshim/uvcshim.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "common/file_safety.hpp"
#include "common/library.hpp"
#include "platform/uvcbridge/utf.hpp"
#include "platform/uvcbridge/uvcbridge.h"
#include "platform/uvcbridge/v4l2_map.hpp"

static_assert(sizeof(MediaTypeStruct) == 80);
static_assert(sizeof(UVC_MediaType) == 92);

#define UVCSHIM_BRIDGE_FUNCTIONS(X)   \
  X(UVC_Initialize)                   \
  X(UVC_Release)                      \
  X(UVC_CreateVideoSource)            \
  X(UVC_CreateSourceReader)           \
  X(UVC_ConfigureSourceReader)        \
  X(UVC_ReadVideoFrame)               \
  X(UVC_GetMediaTypeList)             \
  X(UVC_FreeMediaTypeList)            \
  X(UVC_LockBuffer)                   \
  X(UVC_UnlockBuffer)                 \
  X(UVC_ReleaseObject)                \
  X(UVC_SetExposureAndGain)           \
  X(UVC_SetExposureAndGainAuto)       \
  X(UVC_SetAwbEnable)                 \
  X(UVC_SetBacklightCompensation)     \
  X(UVC_GetExposureRange)             \
  X(UVC_GetGainRange)                 \
  X(UVC_GetBacklightCompensationRange) \
  X(UVC_ConvertPackedRaw10ToRaw8)     \
  X(UVC_ConvertPackedRaw10To16Bit)    \
  X(UVC_ConvertRaw10In16BitToRaw8)

namespace {

using pelorix::uvc::fourcc;
using pelorix::uvc::same_guid;
using pelorix::uvc::video_subtype;

constexpr int32_t kUnknownFormat = -1;
// ERROR_NO_UNICODE_TRANSLATION, the code a failed name conversion reports.
constexpr int kNoUnicodeTranslation = 1113;
// ERROR_MOD_NOT_FOUND as a result code: uvcbridge could not be loaded.
constexpr HRESULT kBridgeMissing = HRESULT(0x8007007E);

constexpr const char* kBridgeFile = "libuvcbridge.so";

// uvcbridge, loaded once from this library's own folder by absolute path, so
// that neither LD_LIBRARY_PATH nor another library of that name already in
// the process takes its place. It stays loaded for the life of the process.
struct Bridge {
#define UVCSHIM_BRIDGE_FIELD(name) decltype(&::name) name = nullptr;
  UVCSHIM_BRIDGE_FUNCTIONS(UVCSHIM_BRIDGE_FIELD)
#undef UVCSHIM_BRIDGE_FIELD
};

std::filesystem::path own_folder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&uvc_initialize), &info) || !info.dli_fname) return {};
  return std::filesystem::absolute(info.dli_fname).parent_path();
}

// The bridge's functions; a bridge that is missing, damaged or incomplete is
// reported once on the standard error stream and leaves every field null.
Bridge load_bridge() {
  const std::filesystem::path path = own_folder() / kBridgeFile;
  if (const std::string problem = pelorix::untrusted_file_problem(path); !problem.empty()) {
    std::fprintf(stderr, "uvcshim: refused to load %s: %s\n", path.c_str(), problem.c_str());
    return {};
  }
  if (const std::string problem = pelorix::library_file_problem(path); !problem.empty()) {
    std::fprintf(stderr, "uvcshim: cannot load %s: %s\n", path.c_str(), problem.c_str());
    return {};
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* error = dlerror();
    std::fprintf(stderr, "uvcshim: cannot load %s: %s\n", path.c_str(), error ? error : "");
    return {};
  }
  Bridge found;
  bool complete = true;
#define UVCSHIM_BRIDGE_RESOLVE(name)                                                  \
  found.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));             \
  if (!found.name) {                                                                  \
    std::fprintf(stderr, "uvcshim: %s lacks the export " #name "\n", path.c_str());   \
    complete = false;                                                                 \
  }
  UVCSHIM_BRIDGE_FUNCTIONS(UVCSHIM_BRIDGE_RESOLVE)
#undef UVCSHIM_BRIDGE_RESOLVE
  return complete ? found : Bridge{};
}

// Null when the bridge could not be loaded.
const Bridge* bridge() {
  static const Bridge b = [] {
    try {
      return load_bridge();
    } catch (const std::exception& e) {  // no error leaves a C export
      std::fprintf(stderr, "uvcshim: cannot load %s: %s\n", kBridgeFile, e.what());
      return Bridge{};
    }
  }();
  return b.UVC_Initialize ? &b : nullptr;
}

// Calls one of the bridge's functions that report a result.
template <auto Function, class... Args>
HRESULT call(Args... args) {
  const Bridge* b = bridge();
  return b ? (b->*Function)(args...) : kBridgeMissing;
}

const UVC_GUID& subtype_of(int32_t format) {
  static const UVC_GUID table[] = {video_subtype(fourcc('Y', 'U', 'Y', '2')),
                                   video_subtype(fourcc('N', 'V', '1', '2')),
                                   video_subtype(fourcc('M', 'J', 'P', 'G'))};
  return table[format];
}

int32_t format_of(const UVC_GUID& subtype) {
  for (int32_t f = UVCSHIM_FORMAT_YUY2; f <= UVCSHIM_FORMAT_MJPG; ++f)
    if (same_guid(subtype, subtype_of(f))) return f;
  return kUnknownFormat;
}

void release_object(void* object) noexcept {
  if (const Bridge* b = bridge(); b && object) b->UVC_ReleaseObject(object);
}

int32_t copy_range(HRESULT hr, const UVC_PropertyRange& from, UvcRange* to) {
  if (hr < 0) return hr;
  if (to) *to = {from.min, from.max, from.step, from.defv};
  return 0;
}

}  // namespace

UVCSHIM_API int32_t uvc_initialize(void) {
  const Bridge* b = bridge();
  return b ? b->UVC_Initialize() : kBridgeMissing;
}

UVCSHIM_API void uvc_release(void) {
  if (const Bridge* b = bridge()) b->UVC_Release();
}

UVCSHIM_API int32_t uvc_create_video_source(void** media_source, const char* name_utf8) {
  // A name that does not convert is reported and the source is asked for
  // without one, as uvcbridge decides what that means.
  std::u16string name;
  bool have_name = false;
  try {
    if (!name_utf8) {
      std::printf("Error getting length: %d\n", kNoUnicodeTranslation);
    } else if (!pelorix::uvc::utf8_to_utf16(name_utf8, name)) {
      std::printf("Conversion failed: %d\n", kNoUnicodeTranslation);
    } else {
      have_name = true;
    }
  } catch (...) {
    std::printf("Memory allocation failed\n");
  }
  std::fflush(stdout);
  return call<&Bridge::UVC_CreateVideoSource>(reinterpret_cast<UVC_MediaSource**>(media_source),
                                              have_name ? name.c_str() : nullptr);
}

UVCSHIM_API int32_t uvc_create_source_reader(void* media_source, void** source_reader) {
  return call<&Bridge::UVC_CreateSourceReader>(static_cast<UVC_MediaSource*>(media_source),
                                               reinterpret_cast<UVC_SourceReader**>(source_reader));
}

UVCSHIM_API int32_t uvc_configure_source_reader(void* source_reader, int32_t format, uint32_t width,
                                                uint32_t height, float framerate) {
  if (format < UVCSHIM_FORMAT_YUY2 || format > UVCSHIM_FORMAT_MJPG) return -1;
  return call<&Bridge::UVC_ConfigureSourceReader>(static_cast<UVC_SourceReader*>(source_reader),
                                                  &subtype_of(format), width, height, framerate);
}

UVCSHIM_API int32_t uvc_read_video_frame(void* source_reader, void** media_buffer) {
  UVC_MediaBuffer* buffer = nullptr;
  const HRESULT hr =
      call<&Bridge::UVC_ReadVideoFrame>(static_cast<UVC_SourceReader*>(source_reader), &buffer);
  if (media_buffer) *media_buffer = hr >= 0 ? buffer : nullptr;
  if (hr < 0) release_object(buffer);
  return hr;
}

UVCSHIM_API uint8_t* uvc_lock_buffer(uint32_t* length, void* media_buffer) {
  if (!media_buffer) return nullptr;
  uint8_t* data = nullptr;
  uint32_t current = 0;
  if (call<&Bridge::UVC_LockBuffer>(static_cast<UVC_MediaBuffer*>(media_buffer), &data, &current) <
          0 ||
      !data)
    return nullptr;
  if (length) *length = current;
  return data;
}

UVCSHIM_API void uvc_unlock_buffer(void* media_buffer) {
  if (media_buffer) call<&Bridge::UVC_UnlockBuffer>(static_cast<UVC_MediaBuffer*>(media_buffer));
}

UVCSHIM_API void uvc_free_media_buffer(void* object) { release_object(object); }
UVCSHIM_API void uvc_free_media_source(void* object) { release_object(object); }
UVCSHIM_API void uvc_free_source_reader(void* object) { release_object(object); }

UVCSHIM_API int32_t uvc_get_media_type_list(void* source_reader, MediaTypeStruct** list,
                                            uint32_t* count) {
  UVC_MediaType* types = nullptr;
  uint32_t n = 0;
  const HRESULT hr = call<&Bridge::UVC_GetMediaTypeList>(
      &types, &n, static_cast<UVC_SourceReader*>(source_reader));
  if (hr < 0) return hr;
  const Bridge& b = *bridge();
  // An oversized count asks for more than can be had, so the allocation fails.
  const size_t bytes = n > std::numeric_limits<size_t>::max() / sizeof(MediaTypeStruct)
                           ? std::numeric_limits<size_t>::max()
                           : (n ? n : 1) * sizeof(MediaTypeStruct);
  auto* out = static_cast<MediaTypeStruct*>(std::malloc(bytes));
  if (list) *list = out;
  if (!out) {
    b.UVC_FreeMediaTypeList(&types);
    return UVC_E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < n; ++i) {
    MediaTypeStruct& r = out[i];
    r.width = types[i].width;
    r.height = types[i].height;
    r.framerate = types[i].framerate;
    r.format = format_of(types[i].subtype);
    std::memset(r.text, 0, sizeof r.text);
    const size_t len = strnlen(types[i].name, sizeof types[i].name);
    std::memcpy(r.text, types[i].name, std::min(len, sizeof r.text - 1));
  }
  b.UVC_FreeMediaTypeList(&types);
  if (count) *count = n;
  if (!list) std::free(out);
  return hr;
}

UVCSHIM_API void uvc_free_media_type_list(MediaTypeStruct* list) { std::free(list); }

UVCSHIM_API int32_t uvc_set_exposure_and_gain(void* media_source, uint32_t exposure, uint8_t gain) {
  return call<&Bridge::UVC_SetExposureAndGain>(static_cast<UVC_MediaSource*>(media_source), exposure,
                                               gain);
}

UVCSHIM_API int32_t uvc_set_exposure_and_gain_auto(void* media_source) {
  return call<&Bridge::UVC_SetExposureAndGainAuto>(static_cast<UVC_MediaSource*>(media_source));
}

UVCSHIM_API int32_t uvc_set_awb_enable(void* media_source, int32_t enable) {
  return call<&Bridge::UVC_SetAwbEnable>(static_cast<UVC_MediaSource*>(media_source), enable ? 1 : 0);
}

UVCSHIM_API int32_t uvc_set_backlight_compensation(void* media_source, int32_t value) {
  return call<&Bridge::UVC_SetBacklightCompensation>(static_cast<UVC_MediaSource*>(media_source),
                                                     value);
}

UVCSHIM_API int32_t uvc_get_exposure_range(void* media_source, UvcRange* range) {
  UVC_PropertyRange r{};
  return copy_range(
      call<&Bridge::UVC_GetExposureRange>(static_cast<UVC_MediaSource*>(media_source), &r), r, range);
}

UVCSHIM_API int32_t uvc_get_gain_range(void* media_source, UvcRange* range) {
  UVC_PropertyRange r{};
  return copy_range(call<&Bridge::UVC_GetGainRange>(static_cast<UVC_MediaSource*>(media_source), &r),
                    r, range);
}

UVCSHIM_API int32_t uvc_get_backlight_compensation_range(void* media_source, UvcRange* range) {
  UVC_PropertyRange r{};
  return copy_range(call<&Bridge::UVC_GetBacklightCompensationRange>(
                        static_cast<UVC_MediaSource*>(media_source), &r),
                    r, range);
}

UVCSHIM_API void uvc_convert_packed_raw10_to_raw8(uint8_t* dst, const uint8_t* src, uint32_t width,
                                                  uint32_t height) {
  if (const Bridge* b = bridge()) b->UVC_ConvertPackedRaw10ToRaw8(dst, src, width, height);
}

UVCSHIM_API void uvc_convert_packed_raw10_to_16bit(uint16_t* dst, const uint8_t* src,
                                                   uint32_t width, uint32_t height) {
  if (const Bridge* b = bridge()) b->UVC_ConvertPackedRaw10To16Bit(dst, src, width, height);
}

UVCSHIM_API void uvc_convert_raw10_in_16bit_to_raw8(uint8_t* dst, const uint16_t* src,
                                                    uint32_t width, uint32_t height) {
  if (const Bridge* b = bridge()) b->UVC_ConvertRaw10In16BitToRaw8(dst, src, width, height);
}
