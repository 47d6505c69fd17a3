#pragma once
#include "GUI/windows/logging_window.hpp"
