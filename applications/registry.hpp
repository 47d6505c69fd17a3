// The application types the program can run, by identifier, in the order
// they were first registered. The built-in capture application is registered
// under "simple_capture" (applications/simple_capture.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applications/base.hpp"

namespace pelorix::applications {

inline constexpr const char* APPLICATIONS_VERSION = "6.5.3";

// Makes a new instance of an application type (the registered "class").
using ApplicationClass = std::function<std::unique_ptr<Application>()>;

struct ApplicationRecord {
  ApplicationClass cls;
  std::string name;
  std::string description;
  int64_t required_cameras = 1;
};

struct ApplicationInfo {
  std::string name;
  std::string description;
  int64_t required_cameras = 1;
  bool operator==(const ApplicationInfo&) const = default;
};

using ApplicationTable = std::vector<std::pair<std::string, ApplicationRecord>>;
using ApplicationInfoTable = std::vector<std::pair<std::string, ApplicationInfo>>;

// The live table; nothing removes an entry.
ApplicationTable& APPLICATION_REGISTRY();

// Creates or replaces the record of `app_id`; a replaced one keeps its place.
void register_application(const std::string& app_id, ApplicationClass cls, std::string name,
                          std::string description, int64_t required_cameras = 1);

// A new instance of the registered type. An unknown identifier is a ValueError
// "Unknown application: <id>. Available: ['a', 'b']".
std::unique_ptr<Application> get_application(std::string_view app_id);

// Every registered identifier, in registration order.
std::vector<std::string> list_applications();

// The information of one identifier, or none when it is not registered.
std::optional<ApplicationInfo> get_application_info(std::string_view app_id);
// The information of every registered identifier, in registration order.
ApplicationInfoTable get_application_info();

// Convenience for a type T with a default constructor.
template <class T>
ApplicationClass application_class() {
  return [] { return std::unique_ptr<Application>(std::make_unique<T>()); };
}

}  // namespace pelorix::applications
