/* The test double of the Thorlabs camera SDK: the tl_camera_* functions the
 * program calls, over scripted cameras, plus these knobs. An armed and
 * triggered camera delivers frames from a thread of its own until disarmed;
 * sample i of every frame is (3 * i) masked to the camera's bit depth. */
#ifndef PELORIX_FAKE_THORLABS_SDK_H
#define PELORIX_FAKE_THORLABS_SDK_H

#include "drivers/thorlabs_sdk.h"

typedef struct FakeTlState {
  int sdk_open_calls;
  int open_cameras;
  int armed;
  int arm_calls;
  int last_arm_frames;
  int triggers;
  int disarms;
  int set_frames_per_trigger_calls;
  unsigned frames_per_trigger;
  long long last_exposure;
  int exposure_calls;
  int last_gain;
  int gain_calls;
  int frames_sent;
  int callbacks_running;
} FakeTlState;

#define FAKE_TL_API TL_CAMERA_API

FAKE_TL_API void fake_tl_reset(void);
/* bit_depth 0 makes tl_camera_get_bit_depth fail. */
FAKE_TL_API void fake_tl_add_camera(const char* serial, int width, int height, int bit_depth);
/* The text discovery reports; by default the serials joined by spaces. */
FAKE_TL_API void fake_tl_set_discovery(const char* text, int result);
FAKE_TL_API void fake_tl_set_open_result(int result);
/* The result of tl_camera_open_sdk. */
FAKE_TL_API void fake_tl_set_sdk_open_result(int result);
/* The image size the camera reports and delivers from now on (another region
 * of interest). */
FAKE_TL_API void fake_tl_set_image_size(const char* serial, int width, int height);
FAKE_TL_API void fake_tl_set_frames_per_trigger(unsigned frames);
FAKE_TL_API void fake_tl_set_last_error(const char* text);
FAKE_TL_API void fake_tl_get_state(FakeTlState* state);

#endif
