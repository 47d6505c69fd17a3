// Handing results of work on other threads back to the GUI thread: an
// anchor object that lives on the GUI thread and is shared with the jobs, and
// functors queued to it. A job that outlives whoever asked for it posts into
// an anchor that still exists; the functor checks (through a QPointer) that
// what it touches is still there.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>
#include <memory>
#include <utility>

namespace pelorix::gui {

// A QObject shared with worker threads: the last owner on its own thread
// deletes it, one on another thread leaves that to its thread's event loop.
template <class T>
std::shared_ptr<T> make_shared_qobject() {
  return std::shared_ptr<T>(new T(), [](T* object) {
    if (QThread::currentThread() == object->thread())
      delete object;
    else
      object->deleteLater();
  });
}

// Runs `fn` on `anchor`'s thread at a later turn of its event loop; callable
// from any thread while the caller holds a share of `anchor`.
inline void run_on_thread_of(const std::shared_ptr<QObject>& anchor, std::function<void()> fn) {
  QMetaObject::invokeMethod(anchor.get(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace pelorix::gui
