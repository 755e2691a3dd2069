#pragma once
// The lines a test's code logs.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace lk::test {

// Collects the warning lines logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    _lines().clear();
    _previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { _lines().append(text); });
  }
  ~LogCapture() { qInstallMessageHandler(_previous); }
  QStringList lines() const { return _lines(); }
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& line : _lines()) {
      if (line.startsWith(prefix)) ++n;
    }
    return n;
  }

 private:
  static QStringList& _lines() {
    static QStringList lines;
    return lines;
  }
  QtMessageHandler _previous = nullptr;
};

}  // namespace lk::test
