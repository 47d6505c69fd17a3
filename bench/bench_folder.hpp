// A temporary folder of a benchmark program's own, made the temp folder
// (TMPDIR) of the program and of what it starts, and removed with all it
// holds once the program has ended, by whatever way: its return, an exit on
// a failure or on --help, a crash or a kill. A process of its own removes
// it when the program is gone (the last end of a pipe closes). Called first
// in main, before the program starts threads or opens files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pelorix::bench {

inline std::filesystem::path own_temp_folder() {
  std::string folder = (std::filesystem::temp_directory_path() / "pelorix-bench-XXXXXX").string();
  int ends[2];
  if (!::mkdtemp(folder.data()) || ::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("no temporary folder for the benchmark");
    std::exit(1);
  }
  const pid_t remover = ::fork();
  if (remover == 0) {
    // Out of the program's session: a Ctrl-C or a kill of its process group
    // does not end it before the program.
    ::setsid();
    ::close(ends[1]);
    char byte;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ::_exit(0);
  }
  ::close(ends[0]);
  if (remover < 0) {
    std::perror("no process to remove the benchmark's temporary folder");
    std::filesystem::remove(folder);
    std::exit(1);
  }
  // The write end stays open in this process until it is gone.
  ::setenv("TMPDIR", folder.c_str(), 1);
  return folder;
}

}  // namespace pelorix::bench
