#pragma once
// A reorderable column of rows that takes the height of its rows and does
// not scroll by itself. A row moves only when dragged by a handle it names;
// the lifted row follows the pointer with a shadow while the others make
// room, and the drop reports the old index and the new one, counted in the
// list without the moved row.

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace lk {

class DragList : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kShadowBlur = 18;
  static constexpr double kShadowDy = 4;

  using OnMove = std::function<void(int oldIndex, int newIndex)>;

  explicit DragList(OnMove onMove, QWidget* parent = nullptr);

  // Replaces the rows (the list takes them); a drag under way ends without a move.
  void setRows(QList<QWidget*> rows);
  const QList<QWidget*>& rows() const { return _rows; }
  // A press on handle (inside row) starts dragging that row.
  void setHandle(QWidget* row, QWidget* handle);
  bool dragging() const { return _dragged >= 0; }
  // The row being dragged, or -1.
  int draggedIndex() const { return _dragged; }

  // Where the dragged row lands when its centre lies at y: the number of the
  // other rows whose middle, where they stood before the drag, lies above y.
  static int dropIndex(const QList<int>& heights, int dragged, double y);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool hasHeightForWidth() const override { return false; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();
  void _begin(int index, double globalY);
  void _end(bool drop);
  QList<int> _heights() const;

  OnMove _onMove;
  QList<QWidget*> _rows;
  QList<QPointer<QWidget>> _handles;
  int _dragged = -1;
  int _target = -1;
  double _grabY = 0;  // the pointer's y inside the lifted row
  double _rowY = 0;   // the lifted row's top
};

}  // namespace lk
