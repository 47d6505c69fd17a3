// The camera base, the camera kinds and the five drivers under one name.
// CAMERA_TYPE_MOCK stays reachable through cameras/camera.hpp only.
#pragma once

#include "cameras/bridge_camera.hpp"
#include "cameras/camera.hpp"
#include "cameras/scientific_camera.hpp"
#include "cameras/stub_camera.hpp"
#include "cameras/synth_camera.hpp"
#include "cameras/usb3_camera.hpp"

namespace pelorix::cameras {

using pelorix::BridgeCamera;
using pelorix::Camera;
using pelorix::CAMERA_TYPE_CX3;
using pelorix::CAMERA_TYPE_SIMULATED;
using pelorix::CAMERA_TYPE_SPCA;
using pelorix::CAMERA_TYPE_THORLABS;
using pelorix::CAMERA_TYPE_UNKNOWN;
using pelorix::CameraType;
using pelorix::ScientificCamera;
using pelorix::StubCamera;
using pelorix::SynthCamera;
using pelorix::Usb3Camera;

}  // namespace pelorix::cameras
