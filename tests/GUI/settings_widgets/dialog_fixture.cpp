/*
 * Button lookup, typing and clicking act on real widgets, while DialogRig runs the camera behind
 * them. run_camera builds the session, chain and worker in that order, and the destructor takes
 * them down. Failed ASSERTs in these helpers leave only the helper, so the calling test goes on.
 */
#include "dialog_fixture.hpp"

#include <QLabel>

#include "core/step_classes.hpp"

namespace pelorix::gui::testing {

QPushButton* button_named(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QLineEdit* field(const Handles& handles, const QString& key) { return line_edit(handles, key); }

void type_into(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  edit->del();
  if (!text.isEmpty()) QTest::keyClicks(edit, text);
}

void press(QWidget* dialog, const QString& button) {
  QPushButton* b = button_named(dialog, button);
  ASSERT_NE(b, nullptr) << button.toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

DialogRig::~DialogRig() {
  // Null unless run_camera created a session; the manager member still exists while this body
  // runs.
  if (session) {
    session->stop_worker();
    manager->stop_session("SIM-1");
    manager->destroy_session("SIM-1");
  }
}

QString DialogRig::apply_failing(QWidget* dialog) {
  QString text;
  // Set up before the click, so the box is caught when it opens. Any other modal window is closed
  // too, leaving the text empty and failing the check below.
  when_modal_shown([&](QWidget* w) {
    auto* message = qobject_cast<MessageWindow*>(w);
    if (message) text = message->message_label->text();
    w->close();
  });
  press(dialog, "Apply");
  EXPECT_FALSE(text.isEmpty()) << "no failure message";
  return text;
}

void DialogRig::run_camera(const std::vector<std::string>& chain, int64_t width, int64_t height) {
  manager->add_synth_camera("SIM-1", width, height, 60);
  session = manager->create_session("SIM-1");
  ASSERT_NE(session, nullptr);
  manager->set_active_session("SIM-1");
  for (size_t i = 0; i < chain.size(); ++i)
    ASSERT_TRUE(session->add_postprocessing(chain[i], int64_t(i), get_pp_classes_map()))
        << chain[i];
  manager->start_session("SIM-1");
  session->start_worker();
  ASSERT_TRUE(eventually([&] { return session->frame_count.load() > 2; })) << "no frames processed";
}

}  // namespace pelorix::gui::testing
