#pragma once
// Polls: the poll text a message carries ("q", "opts", "multi", "anon",
// "closed") and the result the server attaches to a poll message.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lk {

// The question and answers of a poll, read from a poll message's text.
struct PollDef {
  QString question;
  QStringList options;  // at least two
  bool multi = false;
  bool anon = false;
  bool closed = false;

  // Nothing for a text that is not a poll with at least two options; never throws.
  static std::optional<PollDef> parse(const QString& text);
};

struct PollOptView {
  qint64 votes = 0;
  bool me = false;  // the own vote is among them
  QStringList voters;
};

struct PollView {
  qint64 total = 0;
  QList<PollOptView> opts;

  // Indexes of the own choices, ascending.
  QList<int> mine() const;
  // The entry of an option, or an empty one when the result has no entry at that index.
  PollOptView option(qsizetype index) const;

  // Nothing when "total" or "n" is not a number, or "opts"/"v" is not a list of
  // the right kind: a malformed result reads as no result. Never throws.
  static std::optional<PollView> fromJson(const QJsonObject& json);
};

namespace poll {

// The poll text as a sender writes it: trimmed question, trimmed non-blank
// answers in order, and "multi"/"anon" only when on.
QString pollText(const QString& question, const QStringList& answers, bool multi, bool anon);

}  // namespace poll

}  // namespace lk
