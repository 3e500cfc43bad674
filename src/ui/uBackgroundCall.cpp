/*
 * Runs the work on a helper thread while the caller waits in a nested event loop, then joins the
 * thread, undoes the cursor and window changes and rethrows what the work threw.
 */
#include "ui/uBackgroundCall.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <thread>

void RunInBackground(QWidget* window, const std::function<void()>& work) {
  // The nested loop still delivers events, and one of them may delete the window; the guard then
  // turns null.
  QPointer<QWidget> guard(window);
  const bool wasEnabled = window && window->isEnabled();
  if (window) window->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread helper([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued: runs inside loop.exec(), even when it was posted before exec started.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // Joining first makes the helper's write to failure visible before it is read below.
  helper.join();
  QApplication::restoreOverrideCursor();
  if (guard && wasEnabled) guard->setEnabled(true);
  if (failure) std::rethrow_exception(failure);
}
