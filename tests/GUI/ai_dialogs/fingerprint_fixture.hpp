// The fingerprint dialog over a real Manager, the fake matcher library and a
// template folder of its own.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <filesystem>
#include <random>

#include "GUI/settings_widgets/fingerprint_settings.hpp"
#include "common/library.hpp"
#include "includes/qlk_afis/qlk_fpmatch.hpp"
#include "settings_widgets/dialog_fixture.hpp"
#include "tools/fingerprint_templates.hpp"
#include "test_paths.hpp"

namespace pelorix::gui::testing {

inline std::filesystem::path fake_ai_dir() { return PELORIX_FAKE_AI_DIR; }

inline std::shared_ptr<const qlk_fpmatch::QlkAfisLibrary> fake_matcher() {
  return qlk_fpmatch::load_qlk_afis({fake_ai_dir()});
}

struct FingerprintRig : DialogRig {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("pelorix_fp_gui_" + std::to_string(std::random_device{}()));
  std::unique_ptr<QLKFingerprint_Settings> dialog;

  FingerprintRig() {
    fingerprint_templates::set_template_folder(folder);
    // The recognition steps find the fake matcher by file name.
    register_library_directory(fake_ai_dir());
  }
  ~FingerprintRig() {
    dialog.reset();  // joins a running registration first
    fingerprint_templates::set_template_folder(std::nullopt);
    std::filesystem::remove_all(folder);
  }
  void open() {
    dialog = std::make_unique<QLKFingerprint_Settings>(*manager, logger, save);
    dialog->load_library = fake_matcher;
    dialog->prepare_and_show();
  }
  std::vector<QString> persons() const {
    std::vector<QString> out;
    for (int i = 0; i < dialog->persons_list->count(); ++i)
      out.push_back(dialog->persons_list->item(i)->text());
    return out;
  }
  QString status() const { return dialog->reg_status_label->text(); }
  bool idle() const {
    return dialog->register_btn->text() == "Start Registration" &&
           !dialog->capture_btn->isEnabled() && dialog->name_edit->isEnabled() &&
           dialog->id_edit->isEnabled();
  }
  void start(const QString& name, const QString& id) {
    type_into(dialog->name_edit, name);
    type_into(dialog->id_edit, id);
    QTest::mouseClick(dialog->register_btn, Qt::LeftButton);
  }
  // The text of the warning box a click raises, answered at once.
  QString warning_of(QWidget* button) {
    QString text;
    when_modal_shown([&](QWidget* w) {
      if (auto* m = qobject_cast<MessageWindow*>(w)) text = m->message_label->text();
      w->close();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    return text;
  }
};

struct FingerprintFixture : ::testing::Test, FingerprintRig {};

}  // namespace pelorix::gui::testing
