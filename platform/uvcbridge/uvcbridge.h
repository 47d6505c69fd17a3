/* uvcbridge: the UVC capture layer under uvcshim. On Linux it speaks V4L2.
 * Media sources, source readers and media buffers are reference-counted
 * handles: each handle a caller holds stands for one reference and goes back
 * through UVC_ReleaseObject. Results are HRESULT-style: zero or positive for
 * success, negative for failure. */
#ifndef PELORIX_UVCBRIDGE_H
#define PELORIX_UVCBRIDGE_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define UVCBRIDGE_API extern "C" __attribute__((visibility("default")))
#else
#define UVCBRIDGE_API __attribute__((visibility("default")))
#endif

typedef int32_t HRESULT;

#define UVC_S_OK ((HRESULT)0)
#define UVC_E_FAIL ((HRESULT)0x80004005)
#define UVC_E_POINTER ((HRESULT)0x80004003)
#define UVC_E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define UVC_E_INVALIDARG ((HRESULT)0x80070057)
/* No device answers to the name. */
#define UVC_E_NOT_FOUND ((HRESULT)0x80070002)
/* The device went away (unplugged). */
#define UVC_E_DEVICE_NOT_CONNECTED ((HRESULT)0x8007048F)
/* The object was released or shut down while a call was pending. */
#define UVC_E_SHUTDOWN ((HRESULT)0xC00D3E85)
/* The device does not offer the requested media type. */
#define UVC_E_INVALID_MEDIA_TYPE ((HRESULT)0xC00D36B4)
/* The device has no such control. */
#define UVC_E_NOT_SUPPORTED ((HRESULT)0x80070032)
/* errno values map into the Win32 facility: 0x80070000 | errno. */
#define UVC_HRESULT_FROM_ERRNO(e) ((HRESULT)(0x80070000u | ((uint32_t)(e)&0xFFFFu)))

typedef struct UVC_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} UVC_GUID;

typedef struct UVC_MediaSource UVC_MediaSource;
typedef struct UVC_SourceReader UVC_SourceReader;
typedef struct UVC_MediaBuffer UVC_MediaBuffer;

/* One media type the device offers: 92 bytes, records back to back. */
typedef struct UVC_MediaType {
  int32_t width;
  int32_t height;
  float framerate;
  UVC_GUID subtype; /* video subtype: FOURCC, then 0000-0010-8000-00AA00389B71 */
  char name[64];    /* zero-terminated */
} UVC_MediaType;

/* A control's range; min, max, step and defv come first. */
typedef struct UVC_PropertyRange {
  int32_t min;
  int32_t max;
  int32_t step;
  int32_t defv;
  int32_t flags; /* UVC_PROPERTY_AUTO when the control is in automatic mode */
} UVC_PropertyRange;
#define UVC_PROPERTY_AUTO 1

UVCBRIDGE_API HRESULT UVC_Initialize(void);
UVCBRIDGE_API void UVC_Release(void);

/* Opens the camera whose name (UTF-16, zero-terminated) is its card name, its
 * node name ("video2") or "<card name> #<k>" for the k-th camera of that name. */
UVCBRIDGE_API HRESULT UVC_CreateVideoSource(UVC_MediaSource** source, const char16_t* name);
UVCBRIDGE_API HRESULT UVC_CreateSourceReader(UVC_MediaSource* source, UVC_SourceReader** reader);
UVCBRIDGE_API HRESULT UVC_ConfigureSourceReader(UVC_SourceReader* reader, const UVC_GUID* subtype,
                                                uint32_t width, uint32_t height, float framerate);
/* Blocks until a frame arrives, the reader is released or a short wait ends.
 * Succeeds with *buffer null when no sample came (a dropped or late frame). */
UVCBRIDGE_API HRESULT UVC_ReadVideoFrame(UVC_SourceReader* reader, UVC_MediaBuffer** buffer);
UVCBRIDGE_API HRESULT UVC_GetMediaTypeList(UVC_MediaType** list, uint32_t* count,
                                           UVC_SourceReader* reader);
UVCBRIDGE_API void UVC_FreeMediaTypeList(UVC_MediaType** list);

/* Buffer access: the bytes stay valid until UVC_UnlockBuffer. */
UVCBRIDGE_API HRESULT UVC_LockBuffer(UVC_MediaBuffer* buffer, uint8_t** data, uint32_t* length);
UVCBRIDGE_API HRESULT UVC_UnlockBuffer(UVC_MediaBuffer* buffer);
/* Drops one reference of any handle. Releasing the last reference of a source
 * or reader shuts it down: a read still pending on it returns UVC_E_SHUTDOWN. */
UVCBRIDGE_API uint32_t UVC_ReleaseObject(void* object);

/* Exposure in microseconds, gain in the device's own steps; both manual from
 * then on. Exposure 0 sets the gain alone: the exposure stays as it is. */
UVCBRIDGE_API HRESULT UVC_SetExposureAndGain(UVC_MediaSource* source, uint32_t exposure_us,
                                             uint8_t gain);
UVCBRIDGE_API HRESULT UVC_SetExposureAndGainAuto(UVC_MediaSource* source);
UVCBRIDGE_API HRESULT UVC_SetAwbEnable(UVC_MediaSource* source, int enable);
UVCBRIDGE_API HRESULT UVC_SetBacklightCompensation(UVC_MediaSource* source, int32_t value);
UVCBRIDGE_API HRESULT UVC_GetExposureRange(UVC_MediaSource* source, UVC_PropertyRange* range);
UVCBRIDGE_API HRESULT UVC_GetGainRange(UVC_MediaSource* source, UVC_PropertyRange* range);
UVCBRIDGE_API HRESULT UVC_GetBacklightCompensationRange(UVC_MediaSource* source,
                                                        UVC_PropertyRange* range);

/* Packed RAW10: four samples in five bytes, the eight high bits of each
 * sample first, then one byte with the two low bits of each (sample 0 in
 * bits 1:0). width x height samples, no row padding. */
UVCBRIDGE_API void UVC_ConvertPackedRaw10ToRaw8(uint8_t* dst, const uint8_t* src, uint32_t width,
                                                uint32_t height);
/* Each 10-bit value lands in the top ten bits of its 16-bit word. */
UVCBRIDGE_API void UVC_ConvertPackedRaw10To16Bit(uint16_t* dst, const uint8_t* src, uint32_t width,
                                                 uint32_t height);
/* From the layout above (top ten bits) to the eight high bits. */
UVCBRIDGE_API void UVC_ConvertRaw10In16BitToRaw8(uint8_t* dst, const uint16_t* src, uint32_t width,
                                                  uint32_t height);

#endif
