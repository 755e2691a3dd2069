#pragma once
// The folder tab strip over the chat list: "All chats" (index -1), then one
// pill per folder, each with its unread count; scrolls sideways.

#include <QList>
#include <QPoint>
#include <QScrollArea>
#include <QString>

namespace lk {

class FolderTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 30;
  static constexpr int kPadH = 12;
  static constexpr int kLabelSize = 13;
  static constexpr int kCountSize = 12;
  static constexpr int kCountGap = 6;
  static constexpr double kSelectedCount = 0.7;

  FolderTab(int index, QString label, qint64 count, bool selected, QWidget* parent = nullptr);
  int index() const { return _index; }
  const QString& label() const { return _label; }
  qint64 count() const { return _count; }
  bool selected() const { return _selected; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void chosen(int index);
  void menuAsked(int index, QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int _index;
  QString _label;
  qint64 _count;
  bool _selected;
  bool _pressed = false;
};

class FolderTabs : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kHeight = 38;
  static constexpr int kGap = 6;
  static constexpr int kInsetH = 12;

  struct Tab {
    QString label;
    qint64 count = 0;
    bool operator==(const Tab&) const = default;
  };

  explicit FolderTabs(QWidget* parent = nullptr);
  // tabs[0] is "All chats"; selected is -1 for it, else a folder index.
  void setTabs(const QList<Tab>& tabs, int selected);
  QList<FolderTab*> tabs() const;

 Q_SIGNALS:
  void chosen(int index);
  void menuAsked(int index, QPoint globalPos);

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  QList<Tab> _shown;
  int _selected = -2;
};

}  // namespace lk
