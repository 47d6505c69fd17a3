// A child program started without copying this process. Qt 5's QProcess
// forks, and a fork copies the page tables of every frame buffer the program
// holds: tens of milliseconds on the GUI thread, and a fault on each page the
// program writes until the child has replaced itself. posix_spawn starts the
// child beside the caller instead. The part of QProcess the compile uses:
// the output (standard output and error merged), the end, kill and a bounded
// wait, all on the thread that made the object. The child leads a process
// group of its own, so that a kill ends what it started too (a build
// helper's compilers).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace pelorix::gui {

class ChildProcess : public QObject {
  Q_OBJECT

 public:
  explicit ChildProcess(QObject* parent = nullptr);
  // A child still running is killed with its group and waited for.
  ~ChildProcess() override;

  // Starts `program`; a program that cannot be started is reported by
  // errorOccurred(FailedToStart) at the next turn of the event loop.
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
  // Takes what the pipe holds; at its end stops watching it.
  void read_output();
  // Reaps the child when it has ended (`wait`: until it has); true then.
  bool reap(bool wait);

  pid_t pid_ = -1;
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
