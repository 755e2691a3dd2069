#pragma once
// The rows a virtual list shows, by key: comparing two of them tells which
// rows were made again.

#include <QHash>
#include <QString>
#include <QWidget>

#include "kit/virtual_list.h"

namespace lk::test {

inline QHash<QString, QWidget*> rowsOnScreen(const VirtualList& list) {
  QHash<QString, QWidget*> rows;
  const auto [first, last] = list.visibleRange();
  for (int i = first; i <= last; ++i)
    rows.insert(list.keyAt(i), list.widgetFor(list.keyAt(i)));
  return rows;
}

}  // namespace lk::test
