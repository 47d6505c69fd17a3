/* The test double of uvcbridge: the same exports over scripted devices, plus
 * these knobs. Frames are the bytes a test sets; faults are scripted per
 * device. */
#ifndef PELORIX_FAKE_UVCBRIDGE_H
#define PELORIX_FAKE_UVCBRIDGE_H

#include <stdint.h>

#include "platform/uvcbridge/uvcbridge.h"

/* Events a read delivers before ordinary frames, in the order queued. */
enum FakeUvcEvent {
  FAKE_UVC_DROP = 1,      /* the read succeeds without a buffer */
  FAKE_UVC_SHORT = 2,     /* a buffer holding half the frame's bytes */
  FAKE_UVC_EMPTY = 3,     /* a buffer of length 0 */
  FAKE_UVC_LOCK_FAIL = 4, /* a buffer that cannot be locked */
};

typedef struct FakeUvcState {
  int32_t live_sources;
  int32_t live_readers;
  int32_t live_buffers;
  int32_t pending_reads;
  int32_t initialize_calls;
  int32_t release_calls;
  int32_t configure_calls;
  uint32_t configured_fourcc; /* Data1 of the last subtype configured */
  uint32_t configured_width;
  uint32_t configured_height;
  float configured_fps;
  int32_t exposure_gain_calls;
  uint32_t last_exposure;
  int32_t last_gain;
  int32_t awb_calls;
  int32_t last_awb;
  int32_t backlight_calls;
  int32_t last_backlight;
  int32_t locks;
  int32_t frames_read; /* buffers handed out */
  int32_t null_name_calls;
  int32_t stalled_reads; /* reads held by fake_uvc_stall now */
} FakeUvcState;

#define FAKE_UVC_API UVCBRIDGE_API

/* Forgets every device, script and count. */
FAKE_UVC_API void fake_uvc_reset(void);
FAKE_UVC_API void fake_uvc_set_initialize_result(HRESULT result);
/* A device with the card name `name`; returns its id. It answers to the
 * names uvcbridge gives: the card name, "<name> #k" for the k-th device of
 * that name, and "video<id>". */
FAKE_UVC_API int fake_uvc_add_device(const char* name);
FAKE_UVC_API void fake_uvc_add_media_type(int device, int32_t width, int32_t height, float fps,
                                          uint32_t fourcc, const char* name);
/* The bytes every ordinary read delivers. */
FAKE_UVC_API void fake_uvc_set_frame(int device, const uint8_t* data, uint32_t size);
FAKE_UVC_API void fake_uvc_fail_configure(int device, HRESULT result);
/* A backlight-compensation control with this range; without one the device
 * reports UVC_E_NOT_SUPPORTED for the range. */
FAKE_UVC_API void fake_uvc_set_backlight_range(int device, int32_t min, int32_t max);
FAKE_UVC_API void fake_uvc_fail_media_type_list(int device, HRESULT result);
FAKE_UVC_API void fake_uvc_queue_event(int device, int event);
/* While paused, reads wait and come back without a buffer. */
FAKE_UVC_API void fake_uvc_pause(int device, int paused);
/* While stalled, a read does not come back at all (a hung device) until the
 * stall ends or the device is unplugged. */
FAKE_UVC_API void fake_uvc_stall(int device, int stalled);
/* Reads fail with UVC_E_DEVICE_NOT_CONNECTED from now on. */
FAKE_UVC_API void fake_uvc_unplug(int device);
FAKE_UVC_API void fake_uvc_get_state(FakeUvcState* state);

#endif
