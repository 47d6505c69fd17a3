// Never the user's data: a harness run keeps its settings file, QSettings
// scope, XDG data, config and cache folders (compiled pipelines, profiles,
// thread counts, window places) and its log folder in a fresh temporary
// folder of its own, set up before the main window reads any setting.
#pragma once

#include <filesystem>

namespace pelorix::smoke {

// Removes the folders "pelorix-harness-<pid>-*" in `base` that belong to
// this user and whose process has ended (a run that was killed leaves its
// folder behind). Folders of live processes, of other users, links and other
// names stay.
void remove_dead_harness_folders(const std::filesystem::path& base);

class HarnessSandbox {
 public:
  // Makes the folder "pelorix-harness-<pid>-XXXXXX" in the temporary folder,
  // after removing those of ended runs, and points everything into it (the
  // FFTW wisdom file included). The user's settings
  // file, when there is one, is copied in (read only, never opened for
  // writing); the program then uses the copy, private and writable (0600)
  // whatever the user's file's mode. OSError when the folder cannot be made
  // or the copy fails (with the system's reason: "No space left on device");
  // nothing is left behind then.
  explicit HarnessSandbox(const std::filesystem::path& user_settings_file);
  // Points the FFTW wisdom at no file, then removes the folder.
  ~HarnessSandbox();
  HarnessSandbox(const HarnessSandbox&) = delete;
  HarnessSandbox& operator=(const HarnessSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& settings_file() const { return settings_file_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path settings_file_;
};

}  // namespace pelorix::smoke
