// Thorlabs scientific cameras over the Thorlabs camera SDK. The SDK delivers
// each frame on its own thread through frame_available_callback, which copies
// the samples straight into the session's Frame.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cameras/camera.hpp"

namespace pelorix {

struct ThorlabsSdk;

class ScientificCamera : public Camera {
 public:
  static constexpr const char* kSdkLibrary = "thorlabs_tsi_camera_sdk.dll";

  // Opens the camera: RuntimeError when the SDK is not initialised or the
  // camera cannot be opened. Size and bit depth come from the camera (10 bits
  // when it reports none).
  ScientificCamera(const std::string& serial_number, const Dict* camera_settings = nullptr,
                   log::Logger logger = nullptr);
  // Closes the camera when still open, so that no SDK callback outlives it.
  ~ScientificCamera() override;

  // The base settings, exposure and gain reaching the camera as each is
  // applied, then both once more (OverflowError outside the signed 32-bit
  // range, with the field and the camera left as they were).
  void set_settings(const Dict& camera_settings) override;
  // Registers the Frame with the SDK callback; the driver keeps it alive
  // while it is registered.
  void set_frame_callback(FramePtr frame) override;
  // Disarms, reads the camera's image size, sets unlimited frames per
  // trigger, arms and triggers. Logs a warning when that size is not the
  // Frame's: such images are dropped.
  void enter() override;
  // Disarms; the camera stays open (closing and reopening in quick succession
  // hangs the next arm in the Thorlabs USB driver).
  void exit() override;
  // Disarms and closes the camera when open.
  void close() override;

  // Store the value and pass it to the camera at once.
  void set_exposure_time_us(int64_t exposure_time_us);
  void set_gain(int64_t gain);

  // Loads the SDK library from LIBRARY_PATHS["thorlabs"], else the library
  // search list, and opens the SDK. RuntimeError "Error initializing Thorlabs
  // SDK" when the library or one of its functions is missing or the SDK does
  // not open; nothing stays loaded then.
  static void initialize_sdk(log::Logger logger = nullptr);
  // The same, loading the library only from the first of `dirs` that holds it.
  static void initialize_sdk(log::Logger logger, const std::vector<std::filesystem::path>& dirs);
  // Serial numbers of the connected cameras, in the SDK's order.
  static std::vector<std::string> discover_cameras();
  // Forgets the SDK; the library goes once no camera uses it.
  static void shutdown_sdk(log::Logger logger = nullptr);
  static std::string get_last_error();
  static bool is_sdk_initialized();
  // What the SDK's frame callback gets as its context: the session's Frame
  // and the size of the images the SDK hands over, read from the camera each
  // time it is armed.
  struct FrameTarget {
    std::atomic<Frame*> frame{nullptr};
    std::atomic<int64_t> image_width{0};
    std::atomic<int64_t> image_height{0};
  };
  // The SDK's frame callback; `context` is a FrameTarget. An image whose size
  // is not the Frame's is dropped.
  static void frame_available_callback(void* sender, unsigned short* image_buffer,
                                       int frame_count, unsigned char* metadata,
                                       int metadata_size_in_bytes, void* context);

  void* camera_handle() const { return camera_handle_; }

 protected:
  void store_exposure_time_us(int64_t v) override { set_exposure_time_us(v); }
  void store_gain(int64_t v) override { set_gain(v); }

 private:
  // The image size the camera reports now.
  void read_image_size(int& width, int& height) const;

  std::shared_ptr<const ThorlabsSdk> sdk_;
  void* camera_handle_ = nullptr;
  // Lives as long as the driver, which disarms the camera before it goes.
  const std::unique_ptr<FrameTarget> target_ = std::make_unique<FrameTarget>();
};

}  // namespace pelorix
