#pragma once
// A small client of the embedded browser's remote debugging protocol (JSON messages
// over a WebSocket), enough for a test to act in a page as a person does: list the
// pages, evaluate script in one, click at a point. Loopback only.
//
// Usage:
//   int port = FreeDebuggingPort();   // QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port> for the program
//   QString ws = CdpPageSocket(port, "/index.html", 60000);   // "ws://127.0.0.1:9222/devtools/page/..."
//   TCdpClient cdp;  cdp.Open(ws);
//   QJsonValue n = cdp.Evaluate("document.querySelectorAll('.tile').length");
//   cdp.Click(120, 80);
// Thread rules: one test thread.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTcpSocket>

// A loopback port free right now, for the browser's debugging server (0 when none).
int FreeDebuggingPort();

// The WebSocket address of the first page whose URL contains UrlPart, polling the
// debugging port's /json list for up to TimeoutMs; empty when none showed up.
QString CdpPageSocket(int port, const QString& urlPart, int timeoutMs);

class TCdpClient {
 public:
  bool Open(const QString& webSocketUrl, int timeoutMs = 10000);
  // Sends a command and waits for its answer; an empty object on error or time-out.
  QJsonObject Call(const QString& method, const QJsonObject& params = {}, int timeoutMs = 10000);
  // The value of an expression (promises awaited); Undefined when it threw.
  QJsonValue Evaluate(const QString& expression, int timeoutMs = 10000);
  // A left click as the mouse does it: pressed and released at the page point.
  bool Click(double x, double y);
  QString LastError() const { return FError; }

 private:
  bool SendText(const QByteArray& text);
  bool ReadMessage(QByteArray& message, int timeoutMs);
  bool ReadExactly(char* out, qint64 size, int timeoutMs);

  QTcpSocket FSocket;
  int FNextId = 1;
  QString FError;
};
