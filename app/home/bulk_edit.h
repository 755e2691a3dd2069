#pragma once
// Bulk edit of the chat list: the bar of three pills that floats over the
// list in edit mode, and the section's selection and bulk actions
// (ChatsSection::_toggle, _leaveEdit, _bulkBar, _bulk in bulk_edit.cpp).

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

namespace lk {

namespace bulk_edit {

inline constexpr int kPillHeight = 44;
inline constexpr double kPillRadius = 22;
inline constexpr int kPillPadH = 18;
inline constexpr int kLabelSize = 15;
inline constexpr QRgb kDarkFill = 0xE6'2C2C2E;
inline constexpr double kDisabledOpacity = 0.45;
inline constexpr int kMinRow = 320;
inline constexpr int kMaxRow = 520;
inline constexpr int kRowLess = 24;
inline constexpr int kAboveInset = 2;

// The row's width for a window width: clamped to 320..520, less 24.
int rowWidth(int windowWidth);

}  // namespace bulk_edit

// One capsule of the bulk bar.
class BulkPill : public QWidget {
  Q_OBJECT
 public:
  BulkPill(QString word, bool danger, std::function<void(const QString&)> onTap, QWidget* parent = nullptr);
  const QString& word() const { return _word; }
  const QString& label() const { return _label; }
  void setLabel(const QString& label);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString _word;
  QString _label;
  bool _danger;
  std::function<void(const QString&)> _onTap;
  bool _pressed = false;
};

// The bar of edit mode: "Read all"/"Mark read", "To archive"/"Unarchive", "Delete".
class BulkBar : public QWidget {
  Q_OBJECT
 public:
  explicit BulkBar(std::function<void(const QString&)> onAction, QWidget* parent = nullptr);
  // Labels and enabled states for the selection and the list shown.
  void setState(bool anyTicked, bool archive);
  BulkPill* pill(int index) const { return _pills.value(index); }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QList<BulkPill*> _pills;
};

}  // namespace lk
