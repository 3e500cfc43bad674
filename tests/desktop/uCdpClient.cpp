// Remote debugging client over a minimal WebSocket (client side of RFC 6455).
#include "tests/desktop/uCdpClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

namespace {

// One HTTP GET on the loopback debugging port; the body, empty on failure.
QByteArray HttpGet(int port, const QString& path) {
  QTcpSocket s;
  s.connectToHost("127.0.0.1", static_cast<quint16>(port));
  if (!s.waitForConnected(1000)) return {};
  // The browser builds the page sockets' addresses from this Host.
  s.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
          "\r\nConnection: close\r\n\r\n");
  // The browser keeps the connection open after the answer: read as far as its length.
  QByteArray all;
  qsizetype body = -1, length = -1;
  // The length stays -1 until the blank line after the headers has arrived, so the first test
  // keeps the loop going. With 100 bytes of headers and a length of 42 it ends at 142 bytes.
  while (length < 0 || all.size() < body + length) {
    if (s.bytesAvailable() == 0 && !s.waitForReadyRead(2000)) break;
    all += s.readAll();
    if (body < 0 && (body = all.indexOf("\r\n\r\n")) >= 0) {
      body += 4;
      // Header names may come in any letter case, so the search runs on a lowered copy; the body
      // itself is cut from the untouched bytes.
      const QByteArray head = all.left(body).toLower();
      const qsizetype at = head.indexOf("content-length:");
      if (at < 0) return {};
      length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
    }
  }
  return body < 0 || length < 0 ? QByteArray() : all.mid(body, length);
}

}  // namespace

int FreeDebuggingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the address is still zero, which asks the kernel to pick a free one; getsockname
  // reads back its choice. Closing the socket afterwards releases the port for the browser to
  // bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

QString CdpPageSocket(int port, const QString& urlPart, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // The list is asked for at least once, even with a zero time-out. While the browser is still
  // starting, HttpGet gives an empty body, which parses to an empty array and leads to another
  // round.
  do {
    const QJsonArray pages = QJsonDocument::fromJson(HttpGet(port, "/json")).array();
    for (const QJsonValue& p : pages) {
      const QJsonObject o = p.toObject();
      if (o["type"].toString() == "page" && o["url"].toString().contains(urlPart))
        return o["webSocketDebuggerUrl"].toString();
    }
    QThread::msleep(100);
  } while (clock.elapsed() < timeoutMs);
  return {};
}

// Connects, then does the HTTP upgrade by hand. On success the socket stands at the first byte of
// the first frame, where ReadMessage expects it.
bool TCdpClient::Open(const QString& webSocketUrl, int timeoutMs) {
  const QUrl url(webSocketUrl);
  FSocket.connectToHost(url.host(), static_cast<quint16>(url.port()));
  if (!FSocket.waitForConnected(timeoutMs)) {
    FError = "no connection to " + webSocketUrl;
    return false;
  }
  QByteArray key(16, '\0');
  for (char& c : key) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  FSocket.write("GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ":" +
                QByteArray::number(url.port()) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key.toBase64() +
                "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  QByteArray head;
  QDeadlineTimer deadline(timeoutMs);
  // Read one byte at a time: a larger read could swallow the start of a frame that follows the
  // headers. One deadline covers the whole answer.
  while (!head.contains("\r\n\r\n")) {
    char c;
    if (!ReadExactly(&c, 1, static_cast<int>(deadline.remainingTime()))) {
      FError = "no WebSocket handshake answer";
      return false;
    }
    head += c;
  }
  if (!head.startsWith("HTTP/1.1 101")) {
    FError = "WebSocket refused: " + QString::fromUtf8(head.left(head.indexOf('\r')));
    return false;
  }
  return true;
}

bool TCdpClient::ReadExactly(char* out, qint64 size, int timeoutMs) {
  // Qt takes a time-out of -1 as no limit; clamped to 0, it still lets buffered bytes be read but
  // no longer waits for ever.
  QDeadlineTimer deadline(std::max(timeoutMs, 0));
  qint64 got = 0;
  while (got < size) {
    if (FSocket.bytesAvailable() == 0 && !FSocket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
      return false;
    const qint64 n = FSocket.read(out + got, size - got);
    if (n < 0) return false;
    got += n;
  }
  return true;
}

// Sends the text as one unfragmented frame: first byte, length, mask, then masked payload.
bool TCdpClient::SendText(const QByteArray& text) {
  QByteArray frame;
  frame.append(static_cast<char>(0x81));  // final fragment, text
  const qint64 n = text.size();
  if (n < 126) {
    // The top bit announces the mask, the low seven hold the length. 126 and 127 are markers for a
    // 2-byte or 8-byte length, high byte first: 300 goes out as 0xFE 0x01 0x2C.
    frame.append(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.append(static_cast<char>(0x80 | 126));
    frame.append(static_cast<char>((n >> 8) & 0xFF));
    frame.append(static_cast<char>(n & 0xFF));
  } else {
    frame.append(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.append(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  // Clients mask what they send.
  char mask[4];
  for (char& c : mask) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  frame.append(mask, 4);
  // The mask repeats every four bytes; the receiver gets the text back by the same XOR.
  for (qint64 i = 0; i < n; ++i) frame.append(static_cast<char>(text[i] ^ mask[i % 4]));
  return FSocket.write(frame) == frame.size() && FSocket.waitForBytesWritten(5000);
}

// Joins the fragments of one message until a frame has the final bit set. The deadline spans all
// of them, so a slow sender can't stretch the wait frame by frame.
bool TCdpClient::ReadMessage(QByteArray& message, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  message.clear();
  for (;;) {
    unsigned char head[2];
    if (!ReadExactly(reinterpret_cast<char*>(head), 2, static_cast<int>(deadline.remainingTime()))) return false;
    const bool final = head[0] & 0x80;
    const int opcode = head[0] & 0x0F;
    quint64 length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char ext[8];
      const int size = length == 126 ? 2 : 8;
      if (!ReadExactly(reinterpret_cast<char*>(ext), size, static_cast<int>(deadline.remainingTime()))) return false;
      length = 0;
      for (int i = 0; i < size; ++i) length = (length << 8) | ext[i];
    }
    // Checked before the buffer is allocated, as the length comes from the other side; exactly 64
    // MiB still passes.
    if (length > 64 * 1024 * 1024) return false;
    QByteArray payload(static_cast<qsizetype>(length), '\0');
    if (length > 0 && !ReadExactly(payload.data(), payload.size(), static_cast<int>(deadline.remainingTime())))
      return false;
    if (opcode == 0x8) return false;  // closed
    // Control frames may arrive between two fragments. Their payload is already read, so the next
    // header lines up, and skipping here keeps it and its final bit out of the message.
    if (opcode == 0x9 || opcode == 0xA) continue;  // pings need no answer for our short talks
    message += payload;
    if (final) return true;
  }
}

// Clears the last error first, so a caller can tell a command whose result is empty from one that
// failed.
QJsonObject TCdpClient::Call(const QString& method, const QJsonObject& params, int timeoutMs) {
  FError.clear();
  const int id = FNextId++;
  QJsonObject command{{"id", id}, {"method", method}, {"params", params}};
  if (!SendText(QJsonDocument(command).toJson(QJsonDocument::Compact))) {
    FError = "could not send " + method;
    return {};
  }
  QDeadlineTimer deadline(timeoutMs);
  QByteArray message;
  while (ReadMessage(message, static_cast<int>(deadline.remainingTime()))) {
    const QJsonObject answer = QJsonDocument::fromJson(message).object();
    // Events have no id, which reads as 0; ids start at 1, so an event is never mistaken for the
    // answer.
    if (answer["id"].toInt() != id) continue;  // an event, or an older answer
    if (answer.contains("error")) {
      FError = method + ": " + QJsonDocument(answer["error"].toObject()).toJson(QJsonDocument::Compact);
      return {};
    }
    return answer["result"].toObject();
  }
  FError = "no answer to " + method;
  return {};
}

QJsonValue TCdpClient::Evaluate(const QString& expression, int timeoutMs) {
  const QJsonObject r = Call("Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, timeoutMs);
  // A script that throws still gets a normal answer, with exceptionDetails in it. An empty object
  // means Call failed, and its error text is kept.
  if (r.isEmpty() || r.contains("exceptionDetails")) {
    if (r.contains("exceptionDetails")) FError = QJsonDocument(r["exceptionDetails"].toObject()).toJson();
    return QJsonValue(QJsonValue::Undefined);
  }
  // The answer nests twice: for 1+1, r is {"result": {"type": "number", "value": 2}}. An
  // expression without a value gives Undefined with no error set.
  return r["result"].toObject()["value"];
}

bool TCdpClient::Click(double x, double y) {
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    QJsonObject e{{"type", type}, {"x", x}, {"y", y}, {"button", type == std::string("mouseMoved") ? "none" : "left"},
                  {"clickCount", 1}};
    // This command succeeds with an empty result, so only the error text shows a failure; the
    // remaining events are then not sent.
    if (Call("Input.dispatchMouseEvent", e).isEmpty() && !FError.isEmpty()) return false;
  }
  return true;
}
