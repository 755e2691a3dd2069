#pragma once
// The page that takes a TALV pack invitation as text.

#include <QWidget>

class QLineEdit;

namespace lk {

// Pops itself with the trimmed invitation text once one is entered.
class TalvInvitePage : public QWidget {
  Q_OBJECT
 public:
  explicit TalvInvitePage(QWidget* parent = nullptr);
  QLineEdit* field() const { return _field; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLineEdit* _field;
};

}  // namespace lk
