// The per-channel Wiener dialogs over the dialog base: the FFT variant
// (wienerFilterFFT: sigma x, sigma y, noise power per channel) and the
// convolution variant (wienerFilterConv: the same plus a kernel size, 0 for
// automatic). Both show the red (or mono), green and blue groups in either
// colour mode and write all three channels.
#pragma once

#include <optional>
#include <vector>

#include "GUI/settings_widgets/base.hpp"

namespace pelorix::gui {

class WienerChannelSettings : public PostProcSettings_widget {
  Q_OBJECT

 public:
  struct Row {
    const char* label;  // "Sigma X"
    const char* field;  // "sigma_x"
    bool whole;         // an integer field (kernel size)
  };

  // Loads every field of the step's current entry and shows the window; a
  // missing entry, field or channel is raised (the main window reports it).
  void prepare_and_show() override;
  // Reads all fields (doubles, or decimal whole numbers), has the step check
  // them, and only then writes the three-element sequences into the entry.
  bool applySettings(Dict& pp_settings) override;

  // Per channel 0 (red or mono), 1 (green), 2 (blue): row label -> its field.
  std::vector<Handles> handles;

 protected:
  WienerChannelSettings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                        const QString& window_title, QSize window_size, std::string key,
                        std::vector<Row> rows);

 private:
  std::vector<Row> rows_;
};

class WF_FFT_Settings : public WienerChannelSettings {
  Q_OBJECT

 public:
  WF_FFT_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                  const QString& window_title = QStringLiteral("Wiener Filter FFT Settings"),
                  QSize window_size = QSize(450, 500));
};

class WF_Conv_Settings : public WienerChannelSettings {
  Q_OBJECT

 public:
  WF_Conv_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                   const QString& window_title = QStringLiteral("Wiener Filter Conv Settings"),
                   QSize window_size = QSize(450, 550));
};

}  // namespace pelorix::gui
