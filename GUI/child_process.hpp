// A child program started without copying this process. Qt 5's QProcess
// forks, and a fork copies the page tables of every frame buffer the program
// holds: tens of milliseconds on the GUI thread, and a fault on each page the
// program writes until the child has replaced itself. posix_spawn starts the
// child beside the caller instead. The part of QProcess the compile uses:
// the output (standard output and error merged), the end, kill and a bounded
// wait, all on the thread that made the object. The child leads a process
// group of its own, so that a kill ends what it started too (a build
// helper's compilers). posix_spawn returns once the child runs its program,
// which under load takes as long as the child waits for a core: the spawn
// is made on a thread of its own, and the object is Starting meanwhile.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <sys/types.h>

#include <atomic>
#include <thread>

class QSocketNotifier;
class QTimer;

namespace pelorix::gui {

class ChildProcess : public QObject {
  Q_OBJECT

 public:
  explicit ChildProcess(QObject* parent = nullptr);
  // A child still running is killed with its group and waited for.
  ~ChildProcess() override;

  // Starts `program` without waiting for it; a program that cannot be
  // started is reported by errorOccurred(FailedToStart) at a later turn of
  // the event loop.
  void start(const QString& program, const QStringList& arguments);
  QProcess::ProcessState state() const { return state_; }
  // The output gathered since the last call.
  QByteArray readAllStandardOutput();
  // Kills the child and every process of its group.
  void kill();
  // Waits at most `msecs` for the child to end (finished is emitted before
  // it returns true).
  bool waitForFinished(int msecs);
  QString errorString() const { return error_; }

 signals:
  void readyReadStandardOutput();
  void finished(int exit_code, QProcess::ExitStatus exit_status);
  void errorOccurred(QProcess::ProcessError error);

 private:
  // The spawn's outcome, on the object's thread (once; later calls do nothing).
  void spawned();
  // Takes what the pipe holds; at its end stops watching it.
  void read_output();
  // Reaps the child when it has ended (`wait`: until it has); true then.
  bool reap(bool wait);

  pid_t pid_ = -1;
  std::thread spawner_;
  std::atomic<pid_t> spawned_pid_{-1};
  std::atomic<int> spawn_error_{0};
  QString program_;
  bool kill_asked_ = false;
  int output_ = -1;
  int ended_ = -1;  // readable once the child has ended
  QSocketNotifier* output_watch_ = nullptr;
  QSocketNotifier* ended_watch_ = nullptr;
  QTimer* exit_watch_ = nullptr;
  QByteArray gathered_;
  QString error_;
  QProcess::ProcessState state_ = QProcess::NotRunning;
};

}  // namespace pelorix::gui
