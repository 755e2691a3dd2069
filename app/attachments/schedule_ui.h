#pragma once
// Sending later: how a send time is worded in notices.

#include <QDateTime>
#include <QString>

namespace lk::schedule_ui {

// "today" or "tomorrow" by whole calendar days, else the date ("MMMEd"),
// then ", " and the time ("Hm"), in the interface language.
QString whenText(const QDateTime& time);

}  // namespace lk::schedule_ui
