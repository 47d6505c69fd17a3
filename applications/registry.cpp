#include "applications/registry.hpp"

#include "applications/simple_capture.hpp"

#include "common/errors.hpp"
#include "common/pyformat.hpp"

namespace pelorix::applications {
namespace {

ApplicationRecord* find(std::string_view app_id) {
  for (auto& [id, record] : APPLICATION_REGISTRY())
    if (id == app_id) return &record;
  return nullptr;
}

ApplicationInfo info_of(const ApplicationRecord& r) {
  return {r.name, r.description, r.required_cameras};
}

}  // namespace

ApplicationTable& APPLICATION_REGISTRY() {
  // The built-in capture application is there from the first use on.
  static ApplicationTable table{{SimpleCaptureApp::APP_ID, simple_capture_record()}};
  return table;
}

void register_application(const std::string& app_id, ApplicationClass cls, std::string name,
                          std::string description, int64_t required_cameras) {
  ApplicationRecord record{std::move(cls), std::move(name), std::move(description),
                           required_cameras};
  if (ApplicationRecord* existing = find(app_id))
    *existing = std::move(record);
  else
    APPLICATION_REGISTRY().emplace_back(app_id, std::move(record));
}

std::unique_ptr<Application> get_application(std::string_view app_id) {
  const ApplicationRecord* record = find(app_id);
  if (!record) {
    std::string available;
    for (const auto& [id, r] : APPLICATION_REGISTRY())
      available += (available.empty() ? "" : ", ") + py_str_repr(id);
    throw ValueError("Unknown application: " + std::string(app_id) + ". Available: [" + available +
                     "]");
  }
  return record->cls();
}

std::vector<std::string> list_applications() {
  std::vector<std::string> ids;
  for (const auto& [id, r] : APPLICATION_REGISTRY()) ids.push_back(id);
  return ids;
}

std::optional<ApplicationInfo> get_application_info(std::string_view app_id) {
  if (const ApplicationRecord* record = find(app_id)) return info_of(*record);
  return std::nullopt;
}

ApplicationInfoTable get_application_info() {
  ApplicationInfoTable table;
  for (const auto& [id, r] : APPLICATION_REGISTRY()) table.emplace_back(id, info_of(r));
  return table;
}

}  // namespace pelorix::applications
