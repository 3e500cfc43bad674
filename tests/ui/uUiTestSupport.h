#pragma once
// Helpers for the desktop tests (QtTest, offscreen platform): act on the next modal
// window (a message box, a dialog shown with exec) once it is up, and wait for a
// condition while the event loop runs.
// Thread rules: the GUI thread only.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// Calls Action with the next modal window that is not Except, as soon as it shows
// (polled every 10 ms, for at most TimeoutMs). Returns a flag that tells it ran.
inline std::shared_ptr<bool> WhenModal(std::function<void(QWidget*)> action, QWidget* except = nullptr,
                                       int timeoutMs = 10000) {
  auto ran = std::make_shared<bool>(false);
  auto* timer = new QTimer;
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QPointer<QWidget> skip(except);
  QObject::connect(timer, &QTimer::timeout, [=] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != skip && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      *ran = true;
      action(modal);
      return;
    }
    if (clock->elapsed() > timeoutMs) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
  return ran;
}

// Closes the next message box, keeping its text in *Text.
inline std::shared_ptr<bool> AnswerMessageBox(QString* text, QWidget* except = nullptr) {
  return WhenModal(
      [text](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
          if (text) *text = box->text();
          box->accept();
        } else {
          w->close();
        }
      },
      except);
}

// Waits for Condition with the event loop running.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
  return QTest::qWaitFor(condition, timeoutMs);
}
