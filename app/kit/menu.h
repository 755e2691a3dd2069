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

// A popup menu card's width range and its opening and closing times.
struct PopupMenuOptions {
  int minWidth = 112;
  int maxWidth = 280;
  std::chrono::milliseconds enter{180};
  std::chrono::milliseconds exit{180};
};

class PopupMenu : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 112;
  static constexpr int kMaxWidth = 280;
  static constexpr int kEdge = 8;  // kept from the window's edges
  static constexpr int kShadowMargin = 28;
  using Options = PopupMenuOptions;

  // rows are taken over by the menu; globalPos is where it opens. Each row
  // is as high as its size hint.
  PopupMenu(QWidget* context, QPoint globalPos, QList<MenuRow*> rows, Options options = {});
  const QList<MenuRow*>& rows() const { return _rows; }
  const Options& options() const { return _menuOptions; }
  // The card's rectangle in the layer.
  QRect card() const;

 protected:
  void place() override;

 private:
  QPoint _at;
  QList<MenuRow*> _rows;
  Options _menuOptions;
};

namespace menu {

// Shows the rows as a popup menu at globalPos; answers the chosen row's
// value, or nothing when the menu was dismissed.
QCoro::Task<std::optional<QVariant>> popup(QWidget* context, QPoint globalPos, QList<MenuRow*> rows,
                                           PopupMenu::Options options = {});

}  // namespace menu

}  // namespace lk
