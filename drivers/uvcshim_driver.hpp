// The one process-wide binding of the uvcshim library: find it in the
// package, load it, bind its exports, initialise it, and hand the bound
// functions to the UVC drivers.
//
// The binding is reference-counted: every initialize() that returns true
// takes one reference and every shutdown() drops one; uvc_release runs when
// the last one goes. A second Manager that initialises and shuts down never
// releases the library under the first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/library.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "includes/uvcshim/uvcshim.h"

// The exports the binding resolves, in binding order: 18 required, then three
// optional ones.
#define PELORIX_UVCSHIM_LIFECYCLE_EXPORTS(X) \
  X(uvc_initialize)                          \
  X(uvc_release)
#define PELORIX_UVCSHIM_DEVICE_EXPORTS(X)                                               \
  X(uvc_create_video_source)                                                            \
  X(uvc_free_media_source)                                                              \
  X(uvc_create_source_reader)                                                           \
  X(uvc_configure_source_reader)                                                        \
  X(uvc_free_source_reader)                                                             \
  X(uvc_read_video_frame)                                                               \
  X(uvc_lock_buffer)                                                                    \
  X(uvc_unlock_buffer)                                                                  \
  X(uvc_free_media_buffer)                                                              \
  X(uvc_get_media_type_list)                                                            \
  X(uvc_free_media_type_list)                                                           \
  X(uvc_set_exposure_and_gain)                                                          \
  X(uvc_set_exposure_and_gain_auto)                                                     \
  X(uvc_convert_packed_raw10_to_16bit)                                                  \
  X(uvc_convert_packed_raw10_to_raw8)                                                   \
  X(uvc_convert_raw10_in_16bit_to_raw8)
#define PELORIX_UVCSHIM_OPTIONAL_EXPORTS(X) \
  X(uvc_set_awb_enable)                     \
  X(uvc_set_backlight_compensation)         \
  X(uvc_get_backlight_compensation_range)
#define PELORIX_UVCSHIM_REQUIRED_EXPORTS(X) \
  PELORIX_UVCSHIM_LIFECYCLE_EXPORTS(X)      \
  PELORIX_UVCSHIM_DEVICE_EXPORTS(X)
// The 19 exports handed out by accessors.
#define PELORIX_UVCSHIM_ACCESSED_EXPORTS(X) \
  PELORIX_UVCSHIM_DEVICE_EXPORTS(X)         \
  PELORIX_UVCSHIM_OPTIONAL_EXPORTS(X)
#define PELORIX_UVCSHIM_EXPORTS(X)   \
  PELORIX_UVCSHIM_REQUIRED_EXPORTS(X) \
  PELORIX_UVCSHIM_OPTIONAL_EXPORTS(X)

namespace pelorix::uvcshim_driver {

// uvc_read_video_frame_fn and so on: the export's own signature.
#define PELORIX_DECLARE_FN(name) using name##_fn = decltype(&::name);
PELORIX_UVCSHIM_EXPORTS(PELORIX_DECLARE_FN)
#undef PELORIX_DECLARE_FN

// A snapshot of the bound library: the functions stay valid while it lives,
// because it holds the library. Optional exports may be null.
struct Functions {
  SharedLibraryPtr dll;
#define PELORIX_FIELD(name) name##_fn name = nullptr;
  PELORIX_UVCSHIM_EXPORTS(PELORIX_FIELD)
#undef PELORIX_FIELD
};

inline constexpr const char* kLibraryName = "uvcshim.dll";

// Where the library is sought, in order: includes/uvcshim of the package
// (LIBRARY_PATHS["uvcshim"]), the package's cameras folder, includes/uvcshim
// beside the package. Never the current directory.
std::vector<std::filesystem::path> library_candidates();

// True when the binding is initialised at return. Every failure comes back as
// false with a logged "UVCSHIM: " message (written only when `logger` is set).
bool initialize(log::Logger logger = nullptr);
// The same, seeking the library at `candidates` (absolute file paths).
bool initialize(log::Logger logger, const std::vector<std::filesystem::path>& candidates);
// Drops one reference; the last one calls uvc_release. Never throws.
void shutdown();
bool is_initialized();

// The last bound library and functions; they stay set after shutdown or a
// failed initialize, so test is_initialized() first.
SharedLibraryPtr get_dll();
Functions functions();
#define PELORIX_ACCESSOR(name) name##_fn get_##name();
PELORIX_UVCSHIM_ACCESSED_EXPORTS(PELORIX_ACCESSOR)
#undef PELORIX_ACCESSOR

// The media types a UVC camera offers, in the library's order: dictionaries
// with format_id, width, height (int) and framerate (float). Empty when the
// binding is not initialised or the camera cannot be listed; never throws.
List get_available_formats(const std::string& camera_name);

}  // namespace pelorix::uvcshim_driver
