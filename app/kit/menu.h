#pragma once
// Popup menus: a card of menu rows at a point of the window, closed by
// choosing a row (answering its value), a click outside or Escape.

#include <QList>
#include <QPoint>
#include <QVariant>

#include <chrono>

#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/overlay.h"
#include "kit/rows.h"

namespace lk {

class PopupMenu : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 112;
  static constexpr int kMaxWidth = 280;
  static constexpr int kEdge = 8;  // kept from the window's edges
  static constexpr int kShadowMargin = 28;
  static constexpr auto kMenuTime = std::chrono::milliseconds(180);

  struct Options {
    int minWidth = kMinWidth;
    int maxWidth = kMaxWidth;
    std::chrono::milliseconds open = kMenuTime;
    std::chrono::milliseconds close = kMenuTime;
  };

  // rows are taken over by the menu; globalPos is where it opens. Each row
  // is as high as its size hint (a divider, a row of its own kind).
  PopupMenu(QWidget* context, QPoint globalPos, QList<MenuRow*> rows);
  PopupMenu(QWidget* context, QPoint globalPos, QList<MenuRow*> rows, Options options);
  const QList<MenuRow*>& rows() const { return _rows; }
  const Options& options() const { return _options; }
  // The card's rectangle in the layer.
  QRect card() const;

 protected:
  void place() override;

 private:
  QPoint _at;
  QList<MenuRow*> _rows;
  Options _options;
};

namespace menu {

// Shows the rows as a popup menu at globalPos; answers the chosen row's
// value, or nothing when the menu was dismissed.
QCoro::Task<std::optional<QVariant>> popup(QWidget* context, QPoint globalPos, QList<MenuRow*> rows);
QCoro::Task<std::optional<QVariant>> popup(QWidget* context, QPoint globalPos, QList<MenuRow*> rows,
                                           PopupMenu::Options options);

}  // namespace menu

}  // namespace lk
