// Shared ground of the pipeline-management tests: a main window over a
// temporary data folder (pipelines, SDK exports), a temporary profile store
// and a clean stored thread count; the dark messages recorded and answered;
// the compiled-pipeline test doubles.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/widgets/message_window.hpp"
#include "main_window/main_window_support.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "test_paths.hpp"

namespace pelorix::gui::testing {

namespace fs = std::filesystem;

inline const fs::path kFakePipelines = PELORIX_FAKE_PIPELINE_DIR;

// Every dark message shown while it lives: recorded, then closed.
class MessageRecorder {
 public:
  struct Shown {
    QString title, message, detail;
  };
  MessageRecorder() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<MessageWindow*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      shown.push_back({box->windowTitle(), box->message_label->text(),
                       box->detail_label() ? box->detail_label()->text() : QString()});
      box->accept();
    });
    timer_.start(5);
  }
  std::vector<Shown> shown;

 private:
  QTimer timer_;
};

class PipelineTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ASSERT_TRUE(data.isValid());
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home = old;
    setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
    QSettings("Corvane", "Pelorix").remove("pipeline/omp_num_threads");
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    if (old_data_home)
      setenv("XDG_DATA_HOME", old_data_home->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    QSettings("Corvane", "Pelorix").remove("pipeline/omp_num_threads");
  }

  // The window, its profiles in the test's own settings file.
  Pelorix_GUI& win_() {
    Pelorix_GUI& w = window();
    w.profile_store_path = data_dir() / "PLX_corvcameras.h5";
    return w;
  }
  fs::path data_dir() const { return data.path().toStdString(); }
  fs::path canonical() { return win_().compiled_pipeline_pp->canonical_dir(); }

  // A copy of a compiled-pipeline double named `stem`, with the full double's
  // manifest (mono and colour) unless `manifest` says otherwise.
  fs::path fake_library(const fs::path& folder, const std::string& stem,
                        std::optional<std::string> manifest = std::nullopt) {
    fs::create_directories(folder);
    const fs::path lib = folder / (stem + ".so");
    fs::copy_file(kFakePipelines / "fake_pipeline_full.so", lib,
                  fs::copy_options::overwrite_existing);
    if (!manifest) {
      fs::copy_file(kFakePipelines / "fake_pipeline_full_manifest.json",
                    folder / (stem + "_manifest.json"), fs::copy_options::overwrite_existing);
    } else if (!manifest->empty()) {
      std::ofstream(folder / (stem + "_manifest.json")) << *manifest;
    }
    return lib;
  }

  // A camera chosen in the dock: its session is the active one.
  void camera(const std::string& serial = "CAM1", int64_t w = 320, int64_t h = 240) {
    add_camera(serial, w, h);
    ASSERT_NE(choose(serial), nullptr);
    ASSERT_NE(win->manager->get_active_session(), nullptr);
  }

  std::vector<std::string> chain_rows() const { return win->_chain_rows(); }
  // The running pipeline's keys once the builds asked for are in.
  std::vector<std::string> pipeline_keys() {
    EXPECT_TRUE(builds_done());
    return win->manager->pipeline()->pp_types();
  }
  void set_chain(const std::vector<std::string>& rows) {
    win->pp_tab->pp_pipeline->clear();
    for (const auto& r : rows) win->pp_tab->pp_pipeline->addItem(QString::fromStdString(r));
    win->apply_postprocessing(false);
    EXPECT_TRUE(builds_done());
  }
  // Selects the available rows with these texts (in this order).
  void select_available(const std::vector<std::string>& keys) {
    QListWidget* list = win->pp_tab->pp_available;
    list->clearSelection();
    for (const auto& k : keys) {
      const auto found = list->findItems(QString::fromStdString(k), Qt::MatchExactly);
      ASSERT_FALSE(found.isEmpty()) << k;
      found.front()->setSelected(true);
    }
  }

  QTemporaryDir data;
  std::optional<std::string> old_data_home;
};

}  // namespace pelorix::gui::testing
