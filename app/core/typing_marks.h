#pragma once
// The typing marks of one chat: user id → time of the user's last typing
// event (ms), kept in the order in which the marks were first set.

#include <QList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace lk {

class TypingMarks {
 public:
  struct Mark {
    qint64 userId = 0;
    qint64 at = 0;  // ms
  };

  // Sets the user's mark to the time; a user already marked keeps its place.
  void insert(qint64 userId, qint64 at) {
    for (Mark& m : _marks) {
      if (m.userId == userId) {
        m.at = at;
        return;
      }
    }
    _marks.append(Mark{userId, at});
  }
  bool remove(qint64 userId) {
    return removeIf([userId](const Mark& m) { return m.userId == userId; }) > 0;
  }
  // Returns how many marks went.
  qsizetype removeIf(const std::function<bool(const Mark&)>& pred) { return _marks.removeIf(pred); }

  bool contains(qint64 userId) const { return value(userId).has_value(); }
  std::optional<qint64> value(qint64 userId) const {
    for (const Mark& m : _marks) {
      if (m.userId == userId) return m.at;
    }
    return std::nullopt;
  }
  bool isEmpty() const { return _marks.isEmpty(); }
  qsizetype size() const { return _marks.size(); }

  // In the order the marks were first set.
  QList<Mark>::const_iterator begin() const { return _marks.cbegin(); }
  QList<Mark>::const_iterator end() const { return _marks.cend(); }

 private:
  QList<Mark> _marks;
};

}  // namespace lk
