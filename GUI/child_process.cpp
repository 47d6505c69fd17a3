#include "GUI/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>
#include <string>
#include <vector>

extern char** environ;

namespace pelorix::gui {

namespace {

// How often a running child is asked whether it has ended, where the kernel
// offers no descriptor that says so.
constexpr int kExitPollMs = 50;

}  // namespace

ChildProcess::ChildProcess(QObject* parent) : QObject(parent) {}

ChildProcess::~ChildProcess() {
  if (spawner_.joinable()) spawner_.join();
  if (pid_ <= 0) pid_ = spawned_pid_;  // spawned, not yet taken over
  if (pid_ > 0) {
    kill();
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {output_, ended_})
    if (fd >= 0) ::close(fd);
}

void ChildProcess::start(const QString& program, const QStringList& arguments) {
  if (state_ != QProcess::NotRunning) return;
  program_ = program;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    spawn_error_ = errno;
    state_ = QProcess::Starting;
    QMetaObject::invokeMethod(this, [this] { spawned(); }, Qt::QueuedConnection);
    return;
  }
  output_ = pipe_ends[0];
  std::vector<std::string> words{program.toLocal8Bit().toStdString()};
  for (const QString& a : arguments) words.push_back(a.toLocal8Bit().toStdString());
  // The environment as it is now, not as the thread finds it.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  state_ = QProcess::Starting;
  spawner_ = std::thread([this, words = std::move(words), environment = std::move(environment),
                          writer = pipe_ends[1]]() mutable {
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Standard input from nothing; output and errors into the pipe; the
    // child's signals as a new program's, in a process group of its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writer, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writer, STDERR_FILENO);
    // Nothing else of this process: a descriptor without close-on-exec (HDF5
    // opens files so) would keep a settings file's lock while the child runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(writer);
    if (rc != 0)
      spawn_error_ = rc;
    else
      spawned_pid_ = pid;
    // The destructor joins this thread first: the object is there.
    QMetaObject::invokeMethod(this, [this] { spawned(); }, Qt::QueuedConnection);
  });
}

void ChildProcess::spawned() {
  if (state_ != QProcess::Starting) return;
  if (spawner_.joinable()) spawner_.join();
  if (const int error = spawn_error_; error != 0) {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    state_ = QProcess::NotRunning;
    error_ = QStringLiteral("Could not start %1: %2")
                 .arg(program_, QString::fromLocal8Bit(strerror(error)));
    emit errorOccurred(QProcess::FailedToStart);
    return;
  }
  pid_ = spawned_pid_.exchange(-1);
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
  state_ = QProcess::Running;
  if (kill_asked_) kill();
  output_watch_ = new QSocketNotifier(output_, QSocketNotifier::Read, this);
  connect(output_watch_, &QSocketNotifier::activated, this, [this] { read_output(); });
  // The end of the child: its descriptor turns readable, or it is asked.
  ended_ = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (ended_ >= 0) {
    ended_watch_ = new QSocketNotifier(ended_, QSocketNotifier::Read, this);
    connect(ended_watch_, &QSocketNotifier::activated, this, [this] { reap(false); });
  } else {
    exit_watch_ = new QTimer(this);
    connect(exit_watch_, &QTimer::timeout, this, [this] { reap(false); });
    exit_watch_->start(kExitPollMs);
  }
}

QByteArray ChildProcess::readAllStandardOutput() { return std::exchange(gathered_, {}); }

void ChildProcess::read_output() {
  if (output_ < 0) return;
  const int before = gathered_.size();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n > 0) {
      gathered_.append(chunk, int(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // every writer closed it
      output_watch_->setEnabled(false);
      ::close(output_);
      output_ = -1;
    }
    break;
  }
  if (gathered_.size() > before) emit readyReadStandardOutput();
}

void ChildProcess::kill() {
  // The group keeps the child's number until the child is reaped.
  if (pid_ > 0)
    ::kill(-pid_, SIGKILL);
  else if (state_ == QProcess::Starting)
    kill_asked_ = true;
}

bool ChildProcess::reap(bool wait) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t ended = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  while (ended < 0 && errno == EINTR) ended = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (ended == 0) return false;
  pid_ = -1;
  if (exit_watch_) exit_watch_->stop();
  if (ended_ >= 0) {
    ended_watch_->setEnabled(false);
    ::close(ended_);
    ended_ = -1;
  }
  // What it wrote before it ended; a grandchild may keep the pipe open, so
  // only what is there now.
  read_output();
  if (output_ >= 0) {
    output_watch_->setEnabled(false);
    ::close(output_);
    output_ = -1;
  }
  state_ = QProcess::NotRunning;
  const bool normal = ended > 0 && WIFEXITED(status);
  emit finished(normal ? WEXITSTATUS(status) : 0,
                normal ? QProcess::NormalExit : QProcess::CrashExit);
  return true;
}

bool ChildProcess::waitForFinished(int msecs) {
  spawned();  // a spawn under way is waited for
  if (state_ == QProcess::NotRunning) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
  while (!reap(false)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Woken by the child's end (without a descriptor, after a short while).
    pollfd end{ended_, POLLIN, 0};
    ::poll(ended_ >= 0 ? &end : nullptr, ended_ >= 0 ? 1 : 0,
           int(std::min<int64_t>(left.count(), ended_ >= 0 ? left.count() : 5)));
  }
  return true;
}

}  // namespace pelorix::gui
