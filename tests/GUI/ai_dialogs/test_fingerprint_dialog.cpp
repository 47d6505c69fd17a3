// The fingerprint dialog: recognition options, library status, the
// registration through its real buttons (worker thread, queued signals,
// template file), the persons list and the reload of the recognition steps.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <fstream>
#include <opencv2/core.hpp>

#include "GUI/widgets/confirmation_dialog.hpp"
#include "common/errors.hpp"
#include "core/step_classes.hpp"
#include "fingerprint_fixture.hpp"
#include "kit/qt_printers.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;
namespace ft = fingerprint_templates;
using qlk_fpmatch::RegStatus;

// ------------------------------------------------------------ pure parts

TEST(RegistrationImage, ChannelsAndScaling) {
  // Each channel has its own value, so a pixel of the result tells which channel was taken.
  cv::Mat rgb(2, 3, CV_8UC3);
  rgb.setTo(cv::Scalar(10, 20, 30));
  cv::Mat two(2, 3, CV_8UC2, cv::Scalar(7, 8));
  // Channels outside the frame are replaced, not refused: -1 on three channels gives 20, the
  // second one, and 2 on two channels gives 7, the first. A black grey mix has a maximum of 0 and
  // must stay 0 instead of being divided by it.
  const struct {
    cv::Mat frame;
    int channel;
    int expected;  // every pixel
  } cases[] = {
      {rgb, 0, 10},
      {rgb, 1, 20},
      {rgb, 2, 30},
      {rgb, -1, 20},
      {two, 2, 7},
      {two, 1, 8},
      // The grey mix is a floating-point image: stretched to 255.
      {rgb, 3, 255},
      {cv::Mat(2, 3, CV_8UC1, cv::Scalar(42)), 3, 42},  // a grey frame is used as it is
      {cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 0, 0)), 3, 0},
  };
  for (const auto& c : cases) {
    const cv::Mat image = registration_image(c.frame, c.channel);
    ASSERT_EQ(image.type(), CV_8UC1);
    // With no gaps between the rows, the 2 x 3 image can be read as one run of 6 bytes.
    ASSERT_TRUE(image.isContinuous());
    // The comparison gives a mask that is non-zero wherever a pixel differs, so a count of 0 means
    // that the whole image has the expected value.
    EXPECT_EQ(cv::countNonZero(image != c.expected), 0) << "channel " << c.channel;
  }
  // Channel 3 asks for the grey mix, which two channels cannot give. Picking a single channel from
  // the same frame works, as the cases above show.
  EXPECT_THROW(registration_image(two, 3), ValueError);
  // Other depths: v / max * 255, truncated.
  cv::Mat wide = (cv::Mat_<uint16_t>(1, 3) << 1023, 512, 1);
  // The maximum is 1023, so 512 gives 127.6 and 1 gives 0.25. Rounding would turn 127 into 128.
  // Channel 1 is asked for although the frame has only one.
  const cv::Mat scaled = registration_image(wide, 1);
  EXPECT_EQ(std::vector<int>({scaled.at<uint8_t>(0), scaled.at<uint8_t>(1), scaled.at<uint8_t>(2)}),
            std::vector<int>({255, 127, 0}));
}

TEST(RegistrationOutcome, StatusTable) {
  // Only the ADD and UPDATE states count as stored. REG_SUCCESSED_GOOD_IMGQ is a success by name,
  // yet it keeps nothing and asks for another capture. States without a text of their own are
  // shown by their enumerator name.
  const struct {
    RegStatus status;
    bool stored;
    const char* message;
    const char* colour;
  } cases[] = {
      {RegStatus::REG_SUCCESSED_ADD, true, "Captured #3 (12 minutiae) - click Capture for more",
       "#4CAF50"},
      {RegStatus::REG_SUCCESSED_UPDATE, true, "Updated #3 (12 minutiae) - click Capture for more",
       "#4CAF50"},
      {RegStatus::REG_SUCCESSED_GOOD_IMGQ, false,
       "Good quality (12 minutiae) - click Capture again", "#2196F3"},
      {RegStatus::REG_FAILED_LOW_IMGQ, false, "Low image quality - adjust finger and try again",
       "#FF9800"},
      {RegStatus::REG_FAILED_IMGQ, false, "Poor image quality - reposition finger", "#FF9800"},
      {RegStatus::REG_FAILED_SYS, false,
       "Registration status: RegStatus.REG_FAILED_SYS - try again", "#FF9800"},
      {RegStatus::REG_FAILED_INVALID_PARAMS, false,
       "Registration status: RegStatus.REG_FAILED_INVALID_PARAMS - try again", "#FF9800"},
  };
  for (const auto& c : cases) {
    // 12 is the number of minutiae and 3 the number of the capture, the "#3" of the messages.
    const RegistrationOutcome o = registration_outcome(c.status, 12, 3);
    EXPECT_EQ(o.stored, c.stored);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.colour, c.colour);
  }
}

TEST(RegistrationNames, WhatAFileNameCannotTake) {
  // Three dots are an ordinary file name. Only "." and ".." have a meaning of their own as path
  // parts.
  for (const char* ok : {"guest", "Test User", "a-b", "...", "élan"})
    EXPECT_FALSE(name_problem(ok)) << ok;
  // The length limit counts UTF-8 bytes, not characters: 101 times é is 202 bytes and is refused,
  // although 101 plain letters would fit.
  for (const QString& bad :
       {QString("a/b"), QString("a\\b"), QString("c:"), QString("tab\there"), QString("."),
        QString(".."), QString(201, 'x'), QString(101, QChar(0xE9))})
    EXPECT_TRUE(name_problem(bad)) << bad.toStdString();
  // The limit itself is still allowed: 200 bytes pass and 201 do not.
  EXPECT_FALSE(name_problem(QString(200, 'x')));
}

// ------------------------------------------------------------ the dialog

using FingerprintDialog = FingerprintFixture;

TEST_F(FingerprintDialog, OptionsLoadClampAndApply) {
  // Erased before opening, so the widgets have nothing to load and show their defaults.
  manager->pp_settings()->erase("qlk_fingerprint");
  open();
  // The lambda reads the dialog's handles at each call and finds a box by its visible label.
  auto box = [&](const char* label) {
    return qobject_cast<QCheckBox*>(dialog->handles[0].at(label));
  };
  EXPECT_FALSE(box("Enable")->isChecked());
  EXPECT_TRUE(box("Show Minutiae")->isChecked() && box("Show Bounding Box")->isChecked() &&
              box("Show Name")->isChecked());
  EXPECT_EQ(dialog->channel_combo->currentText(), "Green");
  EXPECT_EQ(dialog->skip_spinbox->value(), 7);
  EXPECT_DOUBLE_EQ(dialog->hold_spinbox->value(), 0.7);
  // Mono mode: the channel choice is off, with its own tooltip.
  EXPECT_FALSE(dialog->channel_combo->isEnabled());
  EXPECT_FALSE(dialog->channel_label->isEnabled());
  EXPECT_TRUE(dialog->channel_combo->toolTip().startsWith(
      "Channel selection is only available in color mode."));
  // No entry (no camera): Apply writes nothing and says so.
  EXPECT_TRUE(apply_failing(dialog.get()).contains("qlk_fingerprint"));
  EXPECT_FALSE(manager->pp_settings()->contains("qlk_fingerprint"));

  // Values outside the widgets' ranges, one key without a widget (overlay_g), and no show_ keys at
  // all.
  manager->pp_settings()->set("qlk_fingerprint", Dict{{"enabled", 2},
                                                      {"recognition_channel", -1},
                                                      {"frame_skip", 45},
                                                      {"detection_persistence_sec", 12.0},
                                                      {"overlay_g", 17}});
  dialog->prepare_and_show();
  EXPECT_TRUE(box("Enable")->isChecked());
  EXPECT_EQ(dialog->channel_combo->currentIndex(), 0) << "a stored -1 is clamped, not written back";
  EXPECT_EQ(dialog->skip_spinbox->value(), 30);
  EXPECT_DOUBLE_EQ(dialog->hold_spinbox->value(), 10.0);
  // Changed after opening, because prepare_and_show would load the default tick again.
  box("Show Name")->setChecked(false);
  press(dialog.get(), "Apply");
  // The whole entry is compared, including its order: existing keys keep their places and the
  // missing show_ keys are added at the end. 45 has become 30, 12.0 has become 10.0, and overlay_g
  // is untouched.
  EXPECT_EQ(repr(entry("qlk_fingerprint")),
            "{'enabled': 1, 'recognition_channel': 0, 'frame_skip': 30, "
            "'detection_persistence_sec': 10.0, "
            "'overlay_g': 17, 'show_minutiae': 1, 'show_bbox': 1, 'show_name': 0}");
  EXPECT_EQ(saved_lines("qlk_fingerprint"), 1u);
  // Too high a channel ends at the last item, just as -1 ended at the first.
  entry("qlk_fingerprint").set("recognition_channel", 9);
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->channel_combo->currentText(), "Grayscale");
}

TEST_F(FingerprintDialog, LibraryStatus) {
  open();
  EXPECT_EQ(dialog->status_label->text(), "QLK AFIS library available");
  EXPECT_EQ(dialog->status_label->styleSheet(), "color: #4CAF50;");
  // The return type must be written out: a body that only throws would be deduced as void and
  // would not fit load_library.
  dialog->load_library = []() -> std::shared_ptr<const qlk_fpmatch::QlkAfisLibrary> {
    throw FileNotFoundError("Could not find libqlk_afis.so");
  };
  // The library is tried again at each opening, so the replaced loader takes effect without a new
  // dialog.
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->status_label->text(),
            "QLK AFIS library not installed.\nCopy library files to includes/qlk_afis/");
  EXPECT_EQ(dialog->status_label->styleSheet(), "color: #FF9800;");
  EXPECT_TRUE(dialog->register_btn->isEnabled()) << "the status enables nothing";
  // Any error other than the missing file is shown with its own text and in red, so that a broken
  // library is not taken for one that was never installed.
  dialog->load_library = []() -> std::shared_ptr<const qlk_fpmatch::QlkAfisLibrary> {
    throw RuntimeError("qlk_afis: could not create a matcher");
  };
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->status_label->text(),
            "Error loading library: qlk_afis: could not create a matcher");
  EXPECT_EQ(dialog->status_label->styleSheet(), "color: #F44336;");
}

TEST_F(FingerprintDialog, StartRefusesBadInput) {
  open();
  // An empty name in this table stands for one of 201 letters, filled in by the loop. The case of
  // a blank name is the one with three spaces.
  const struct {
    const char* name;
    const char* id;
    const char* message;
  } cases[] = {{"   ", "1", "Please enter a name"},
               {"guest", "", "Please enter an ID"},
               {"guest", "-", "ID must be a number"},
               {"a/b", "1", "path separators"},
               {"c:d", "1", "path separators"},
               {"tab\there", "1", "control characters"},
               {"..", "1", "'.' or '..'"},
               {"", "1", "too long"}};
  for (const auto& c : cases) {
    dialog->name_edit->setText(*c.name ? QString(c.name) : QString(201, 'n'));
    dialog->id_edit->setText(c.id);
    EXPECT_TRUE(warning_of(dialog->register_btn).contains(c.message)) << c.name;
    EXPECT_FALSE(dialog->registration_active);
    // The input is checked before the worker thread starts, so a refused start leaves nothing to
    // join.
    EXPECT_FALSE(dialog->registration_thread.joinable());
    EXPECT_TRUE(idle());
  }
}

TEST_F(FingerprintDialog, QuickCapturesMakeOneAndStopSavesTheFile) {
  run_camera({});
  open();
  // The ID is taken as a number: "007" leads to the file guest-7.pkl below.
  start("guest", "007");
  // Qt reads a single & in a button text as a shortcut mark. The doubled one shows as one.
  EXPECT_EQ(dialog->register_btn->text(), "Stop && Save");
  EXPECT_TRUE(dialog->capture_btn->isEnabled());
  EXPECT_FALSE(dialog->name_edit->isEnabled());
  EXPECT_EQ(status(), "Ready - click Capture to capture fingerprint");
  EXPECT_EQ(dialog->reg_status_label->styleSheet(), "color: #2196F3;");

  {
    // The worker cannot take a request meanwhile: three presses, one request.
    std::lock_guard hold(dialog->wake_mutex);
    // mouseClick runs the button's handler on this thread, which already holds wake_mutex. A
    // handler that locked a plain mutex of that name would hang here.
    for (int i = 0; i < 3; ++i) QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);
  }
  // The result comes from the worker through a queued signal, so the status changes some time
  // after the click and has to be waited for.
  ASSERT_TRUE(eventually([&] { return status().startsWith("Captured #1"); }))
      << status().toStdString();
  // Still #1 after three presses: the presses set one pending request and do not queue up as
  // three.
  EXPECT_EQ(status(), "Captured #1 (3 minutiae) - click Capture for more");
  EXPECT_EQ(dialog->capture_count_label->text(), "1");
  EXPECT_EQ(dialog->minutiae_count_label->text(), "3");

  // Apply meanwhile changes only the options; the registration goes on.
  press(dialog.get(), "Apply");
  EXPECT_TRUE(dialog->registration_active);

  QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);
  // The matcher reports the second capture of the same finger as an update, yet the number goes on
  // to #2 and a second template is kept.
  ASSERT_TRUE(eventually([&] { return status().startsWith("Updated #2"); }))
      << status().toStdString();
  EXPECT_EQ(dialog->capture_count_label->text(), "2");

  QTest::mouseClick(dialog->register_btn, Qt::LeftButton);  // Stop && Save
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(status(), "Saved 2 templates to guest-7.pkl");
  EXPECT_EQ(dialog->reg_status_label->styleSheet(), "color: #4CAF50;");
  // Read back from disk, because the status text alone would not prove what was written.
  const auto records = ft::read_template_file(folder / "guest-7.pkl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, ft::RegistrationKey(10000, "guest-7"));
  // The captures of one person share the label and are told apart by the number, which counts up
  // from 10000.
  EXPECT_EQ(records[1].key, ft::RegistrationKey(10001, "guest-7"));
  EXPECT_EQ(records[0].minutiae.size(), 3u);
  EXPECT_EQ(persons(), std::vector<QString>{"guest-7"});
  EXPECT_EQ(dialog->capture_count, 2);
}

// A rebuild swaps a new pipeline into the camera while a registration
// runs: the captures take the new pipeline's output, not the old one's last.
TEST_F(FingerprintDialog, CapturesFollowThePipelineBuiltAnewMeanwhile) {
  run_camera({});  // a smooth grey ramp, mean well above the matcher's quality floor
  open();
  start("swap", "3");
  // Only the edges of the ramp: a dark picture, too poor to register.
  const auto classes = std::make_shared<const StepClassMap>(get_pp_classes_map());
  // The recipe names "canny" as its only step, which turns the smooth ramp into a mostly black
  // picture.
  const BuiltPipeline built = LiveSession::build_pipeline(
      session->pipeline_recipe({"canny"}, *session->pp_settings(), false, classes), logger,
      "SIM-1");
  ASSERT_TRUE(built.pipeline && built.all_added);
  // The call hands back the replaced pipeline. Holding it keeps it and its last good picture
  // alive, so a capture that still read the old pipeline would succeed and fail the test.
  const std::shared_ptr<Pipeline> old =
      manager->install_session_pipeline(session, built.pipeline, false, classes);
  ASSERT_NE(old, built.pipeline);
  const int64_t before = session->frame_count.load();
  // At least three more frames must pass, so that a frame already under way during the swap is not
  // mistaken for output of the new pipeline.
  ASSERT_TRUE(eventually([&] { return session->frame_count.load() > before + 2; }));
  ASSERT_FALSE(built.pipeline->get_mono_u8().empty());
  QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);
  // The status passes through "Capturing..." before the result, so both earlier texts have to be
  // ruled out.
  ASSERT_TRUE(eventually([&] { return !status().startsWith("Ready") && status() != "Capturing..."; }));
  EXPECT_EQ(status(), "Low image quality - adjust finger and try again");
  EXPECT_EQ(dialog->capture_count, 0);
}

TEST_F(FingerprintDialog, ClosingMidRunStillSaves) {
  run_camera({});
  open();
  start("Test User", "042");
  QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);
  // Waits for a finished capture. Closing earlier could end the run with nothing to save.
  ASSERT_TRUE(eventually([&] { return dialog->capture_count == 1; }));
  // Closing only hides the dialog. The object lives on, so the worker can still deliver its result
  // and the list can be refreshed.
  dialog->close();
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(status(), "Saved 1 templates to Test User-42.pkl");
  EXPECT_TRUE(std::filesystem::exists(folder / "Test User-42.pkl"));
  EXPECT_EQ(persons(), std::vector<QString>{"Test User-42"}) << "refreshed on the hidden dialog";
}

TEST_F(FingerprintDialog, TeardownMidRunJoinsAndSaves) {
  run_camera({});
  open();
  start("late", "5");
  QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return dialog->capture_count == 1; }));
  // Nothing waits after this line, so the destructor itself has to end the worker and return only
  // when the file is written.
  dialog.reset();  // the main window's end
  EXPECT_EQ(ft::read_template_file(folder / "late-5.pkl").size(), 1u);
}

TEST_F(FingerprintDialog, StopWithoutCapturesAndLibraryMissing) {
  open();
  start("nobody", "1");
  // The registration runs on after a missing frame: the status invites another try, and the run
  // ends only with the stop button.
  QTest::mouseClick(dialog->capture_btn, Qt::LeftButton);  // no camera: no frame
  ASSERT_TRUE(eventually([&] { return status() == "No frame available - try again"; }));
  QTest::mouseClick(dialog->register_btn, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(status(), "No captures to save");
  EXPECT_EQ(dialog->reg_status_label->styleSheet(), "color: #888888;");
  EXPECT_FALSE(std::filesystem::exists(folder / "nobody-1.pkl"));

  // Replaced while no registration runs. The next start is accepted, and the failure then shows up
  // as a status and a log line, not as a warning on the button.
  dialog->load_library = []() -> std::shared_ptr<const qlk_fpmatch::QlkAfisLibrary> {
    throw FileNotFoundError("Could not find libqlk_afis.so");
  };
  start("nobody", "1");
  // Both conditions are needed: idle alone could already be true before the start has had any
  // effect.
  ASSERT_TRUE(eventually([&] { return idle() && status() == "Library not available"; }))
      << status().toStdString();
  EXPECT_EQ(log.count("ERROR", "[QLK FP] Import error: Could not find libqlk_afis.so"), 1u);
}

TEST_F(FingerprintDialog, OverwriteIsAskedOnlyForTheExactFile) {
  std::filesystem::create_directories(folder);
  // A record without minutiae is enough here, since the question depends on the file's name.
  ft::write_template_file(folder / "guest-7.pkl", {{{10000, "guest-7"}, {}}});
  ft::write_template_file(folder / "Guest-8.pkl", {{{10000, "Guest-8"}, {}}});
  open();
  std::vector<QString> asked;
  // Stands in for the confirmation window while it is in scope: it records the texts and answers
  // no, so nothing waits for a user.
  ScopedConfirm no(
      [&](QWidget*, const QString& title, const QString& message, const QString& detail) {
        asked.push_back(title + "|" + message + "|" + detail);
        return false;
      });
  start("guest", "7");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "Registration Exists|A registration for 'guest' (ID: 7) already exists.|Do you want to "
            "overwrite it?");
  // Answering no leaves the dialog as if start had not been pressed.
  EXPECT_TRUE(idle());
  // The name differs from the file's only in its first letter's case, so an exact comparison asks
  // no question and asked stays at one entry.
  start("guest", "8");  // Guest-8.pkl is another person's file
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(dialog->registration_active);
  // Stops the run that was really started, so the test does not end with a worker still active.
  QTest::mouseClick(dialog->register_btn, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(FingerprintDialog, PersonsListAndDeletion) {
  open();
  EXPECT_TRUE(persons().empty()) << "a missing folder lists nothing";
  std::filesystem::create_directories(folder);
  press(dialog.get(), "Refresh");
  // An existing but empty folder gives a placeholder row, unlike the missing folder above, which
  // gives no row.
  ASSERT_EQ(persons(), std::vector<QString>{"(No registrations found)"});
  // Without flags the placeholder can be neither selected nor used, so it cannot be taken for a
  // person.
  EXPECT_EQ(dialog->persons_list->item(0)->flags(), Qt::NoItemFlags);
  dialog->persons_list->setCurrentItem(nullptr);
  EXPECT_EQ(warning_of(dialog->delete_btn), "Please select a person to delete");

  // Only names ending in lower-case .pkl are listed. The content "x" is no valid template, so
  // listing must not depend on reading the files.
  for (const char* name : {"b-1.pkl", "B-2.pkl", "notes.txt", "c-3.PKL"})
    std::ofstream(folder / name) << "x";
  press(dialog.get(), "Refresh");
  // The order is case-sensitive, with capitals first: "B-2" comes before "b-1", although ignoring
  // case would turn them round.
  EXPECT_EQ(persons(), (std::vector<QString>{"B-2", "b-1"}));
  // The row shows the name without its ending and carries the real file name as data, which is
  // what a deletion needs.
  EXPECT_EQ(dialog->persons_list->item(1)->data(Qt::UserRole).toString(), "b-1.pkl");

  dialog->persons_list->setCurrentRow(1);
  {
    // Limited to this block, so the answer no is gone before the second attempt answers yes.
    ScopedConfirm no([](QWidget*, const QString&, const QString& message, const QString&) {
      EXPECT_EQ(message, "Delete registration for 'b-1'?");
      return false;
    });
    press(dialog.get(), "Delete Selected");
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "b-1.pkl"));
  ScopedConfirm yes([](QWidget*, const QString&, const QString&, const QString&) { return true; });
  press(dialog.get(), "Delete Selected");
  EXPECT_FALSE(std::filesystem::exists(folder / "b-1.pkl"));
  EXPECT_EQ(persons(), std::vector<QString>{"B-2"});
  EXPECT_EQ(log.count("INFO", "Deleted fingerprint registration: b-1.pkl"), 1u);

  // A file another program removed meanwhile: the error, the list as it was.
  dialog->persons_list->setCurrentRow(0);
  std::filesystem::remove(folder / "B-2.pkl");
  QString text;
  // Set up before the press, because the message window is modal and the press does not return
  // until something closes it.
  when_modal_shown([&](QWidget* w) {
    text = qobject_cast<MessageWindow*>(w)->message_label->text();
    w->close();
  });
  press(dialog.get(), "Delete Selected");
  EXPECT_TRUE(text.startsWith("Failed to delete: No such file or directory")) << text.toStdString();
  // The failed deletion does not read the folder again, so the row stays although its file is
  // gone.
  EXPECT_EQ(persons(), std::vector<QString>{"B-2"});
}

TEST_F(FingerprintDialog, EverySessionsRecognitionStepReloads) {
  // Each camera gets its own session with its own recognition step, so there are two sets of
  // loaded templates to renew.
  for (const char* serial : {"FP-A", "FP-B"}) {
    manager->add_synth_camera(serial, 32, 24, 30);
    auto s = manager->create_session(serial);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->add_postprocessing("qlk_fingerprint", 0, get_pp_classes_map()));
  }
  std::filesystem::create_directories(folder);
  // Written after the steps were added, so the files were not there when the steps were set up.
  ft::write_template_file(folder / "ada-1.pkl", {{{10000, "ada-1"}, {{1, 100, 0, 0}}}});
  ft::write_template_file(folder / "bo-2.pkl", {{{10000, "bo-2"}, {{1, 150, 0, 0}}}});
  open();
  dialog->persons_list->setCurrentRow(0);
  ScopedConfirm yes([](QWidget*, const QString&, const QString&, const QString&) { return true; });
  press(dialog.get(), "Delete Selected");
  // One log line per reloaded step: deleting one person has to reach both sessions, or one would
  // go on recognising the deleted finger.
  EXPECT_EQ(log.count("INFO", "Reloaded fingerprint templates"), 2u)
      << "both sessions, not only the active one";
  EXPECT_EQ(persons(), std::vector<QString>{"bo-2"});
}

}  // namespace
}  // namespace pelorix::gui
