#pragma once
// The Contact tab: a search field over the user directory and a row per
// person; a tap shares that person.

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace lk {

struct AttachPanelContext;
class SearchField;

class ContactTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatar = 40;
  static constexpr int kRow = 56;
  static constexpr int kStripSpace = 64;
  // From the search field's box to the list below it.
  static constexpr int kFieldBelow = 10;

  ContactTab(AttachPanelContext& ctx, QWidget* parent = nullptr);

  QLineEdit* field() const { return _field; }
  // The people offered now, in order.
  const QList<User>& offered() const { return _offered; }
  QList<QWidget*> rows() const { return _rows; }
  // "Nobody found", or null while there are people.
  QLabel* note() const { return _note; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _rebuild();
  QCoro::Task<> _share(User user);

  AttachPanelContext& _ctx;
  QString _query;
  bool _busy = false;
  std::optional<bool> _builtDark;
  SearchField* _search = nullptr;
  QLineEdit* _field = nullptr;
  QScrollArea* _scroll = nullptr;
  QLabel* _note = nullptr;
  QList<User> _offered;
  QList<QWidget*> _rows;
};

}  // namespace lk
