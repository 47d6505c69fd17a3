// The last step of a frame's road: a session's display frame painted into
// its view (the current tab, or an undocked window), with the current
// camera's crop and overlays, the view's rotation and flips, and the RGB
// tab's channel previews.
#include <QTabWidget>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"

namespace pelorix::gui {

namespace {

constexpr int kRgbTabIndex = 3;

}  // namespace

QImage Pelorix_GUI::_transform_and_scale(const QImage& image, const QTransform& transform,
                                         bool is_identity, QSize target_size) {
  QImage shown = image;
  if (!is_identity) shown = shown.transformed(transform, Qt::FastTransformation);
  if (is_identity && shown.size() == target_size) return shown.copy();
  return shown.scaled(target_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void Pelorix_GUI::_on_frame_ready(const std::string& session_id) {
  // From here on the worker's next frame posts a new event.
  _signal_bridge->take_frame_ready(session_id);
  const LiveSessionPtr session = manager->get_session(session_id);
  if (!session || !session->is_running()) return;
  const int64_t count = session->frame_count.load();
  const auto last = _last_rendered_frame.find(session_id);
  if (count <= (last == _last_rendered_frame.end() ? -1 : last->second)) return;
  _last_rendered_frame[session_id] = count;

  CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id);
  const bool is_active = centerTabWidget->get_current_session_id() == session_id;
  // Views in background tabs are not painted; their frames are not fetched.
  if (!view || (!is_active && !centerTabWidget->has_undocked_window(session_id))) return;
  paint_session_frame(session, view, is_active);
}

void Pelorix_GUI::paint_session_frame(const LiveSessionPtr& session, CameraViewWidget* view,
                                      bool is_active) {
  cv::Mat frame = session->get_available_GUI_frame();
  if (frame.empty()) return;
  const bool colour = session->is_color();
  // Rows, columns and channels come from the array; a frame that disagrees
  // with the session's mode or size (one made before a mode change) is skipped.
  if (frame.depth() != CV_8U || frame.channels() != (colour ? 3 : 1) ||
      frame.cols != session->get_width(colour) || frame.rows != session->get_height(colour))
    return;
  if (is_active && _fps_enabled) _update_fps();

  if (_display_crop_enabled && is_active) frame = _crop_for_display(frame, colour);
  const QTransform& transform = colour ? transformRGB : transformMono;
  const bool identity = colour ? _transform_is_identity_rgb : _transform_is_identity_mono;
  const bool overlay = is_active && !colour && show_channel_overlay;
  const bool preview = is_active && _display_crop_preview && !_display_crop_enabled;
  if (overlay || preview)
    view->imageLabel->setPixmap(_render_marked_frame(frame, transform, identity, view->imageLabel->size(),
                                                     overlay, preview, colour));
  else
    view->show_frame(frame, transform, identity);
  if (colour && is_active && right_tab_widget && right_tab_widget->currentIndex() == kRgbTabIndex)
    paint_rgb_previews(session);
}

void Pelorix_GUI::paint_rgb_previews(const LiveSessionPtr& session) {
  const std::shared_ptr<Pipeline> pipeline = session->pipeline();
  if (!pipeline) return;
  const Planes planes = pipeline->get_planar_output("u8");
  const cv::Mat& red = planes[0];
  if (red.empty() || red.type() != CV_8UC1) return;
  for (const cv::Mat& plane : planes)
    if (plane.size() != red.size() || plane.type() != CV_8UC1) return;

  if (_rgb_tab_buf_red.rows != red.rows || _rgb_tab_buf_red.cols != red.cols) {
    for (cv::Mat* buffer : {&_rgb_tab_buf_red, &_rgb_tab_buf_green, &_rgb_tab_buf_blue})
      *buffer = cv::Mat::zeros(red.rows, red.cols, CV_8UC3);
  }
  if (rgb_preview_zeros_.size() != red.size())
    rgb_preview_zeros_ = cv::Mat::zeros(red.size(), CV_8UC1);
  const cv::Mat& zero = rgb_preview_zeros_;
  cv::merge(std::vector<cv::Mat>{planes[0], zero, zero}, _rgb_tab_buf_red);
  cv::merge(std::vector<cv::Mat>{zero, planes[1], zero}, _rgb_tab_buf_green);
  cv::merge(std::vector<cv::Mat>{zero, zero, planes[2]}, _rgb_tab_buf_blue);
  const std::pair<const cv::Mat*, QLabel*> previews[] = {
      {&_rgb_tab_buf_red, rgb_tab->imageLabelred},
      {&_rgb_tab_buf_green, rgb_tab->imageLabelgreen},
      {&_rgb_tab_buf_blue, rgb_tab->imageLabelblue}};
  for (size_t i = 0; i < std::size(previews); ++i)
    previews[i].second->setPixmap(
        render_display_frame(*previews[i].first, transformRGB, _transform_is_identity_rgb,
                             previews[i].second->size(), rgb_preview_scratch_[i]));
}

void Pelorix_GUI::_on_session_error(const std::string& session_id,
                                    const std::string& error_message) {
  logger->error("Session {} error: {}", session_id, error_message);
}

void Pelorix_GUI::_on_session_stopped(const std::string& session_id) {
  logger->info("Session {} stopped (via signal)", session_id);
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id))
    view->set_streaming(false);
  centerTabWidget->update_tab_status(session_id, false);
  _last_rendered_frame.erase(session_id);
}

}  // namespace pelorix::gui
