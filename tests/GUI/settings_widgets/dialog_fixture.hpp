// What the step dialog tests share: a real Manager (optionally with a running
// synthetic camera and a chain), a save callback that counts, captured log
// lines, and helpers that type into fields and press buttons.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/message_window.hpp"
#include "core/manager.hpp"
#include "kit/modal.hpp"
#include "support/log_capture.hpp"

namespace pelorix::gui::testing {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents();
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

QPushButton* button_named(QWidget* w, const QString& text);
QLineEdit* field(const Handles& handles, const QString& key);
// Replaces a field's text as a user would (select all, type).
void type_into(QLineEdit* edit, const QString& text);
void press(QWidget* dialog, const QString& button);

// A Manager with the program's logger and a counting save callback.
struct DialogRig {
  test_support::LogCapture log{spdlog::level::info};
  log::Logger logger = log::get("Pelorix");
  std::unique_ptr<Manager> manager = std::make_unique<Manager>(logger);
  int saves = 0;
  bool save_result = true;
  std::function<void()> on_save;
  // Counts the saves; the record counts as written unless save_result is
  // false.
  SaveCallback save = [this](std::function<void()> written) {
    ++saves;
    if (on_save) on_save();
    if (save_result && written) written();
  };

  ~DialogRig();

  Dict& entry(const std::string& key) { return manager->pp_settings()->at(key).as_dict(); }
  std::string stored(const std::string& key, const std::string& field) {
    return entry(key).at(field).repr();
  }
  size_t saved_lines(const std::string& key) { return log.count("INFO", key + " settings saved"); }

  // Presses Apply expecting the failure message; returns its text.
  QString apply_failing(QWidget* dialog);

  // A synthetic camera (96 x 64 unless told) running through `chain` on a
  // worker, its first frames processed; the Manager's settings are then its
  // session's.
  void run_camera(const std::vector<std::string>& chain, int64_t width = 96, int64_t height = 64);
  LiveSessionPtr session;
};

struct DialogFixture : ::testing::Test, DialogRig {};

}  // namespace pelorix::gui::testing
