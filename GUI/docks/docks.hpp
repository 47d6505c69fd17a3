// The dock package's public names: SettingsDock and CameraQComboBox.
#pragma once

#include "GUI/docks/settings_dock/settings_dock.hpp"
