#pragma once
// The result of a poll as the server sends it inside a message.

#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace lk {

struct PollOption {
  qint64 n = 0;     // votes
  bool me = false;  // the own vote is among them
  QStringList v;    // names of the voters
};

struct PollView {
  qint64 total = 0;
  QList<PollOption> opts;

  // Throws JsonTypeError when "total" or "n" is not a number, or "opts"/"v" is not a list of the right kind.
  static PollView fromJson(const QJsonObject& json);
};

}  // namespace lk
