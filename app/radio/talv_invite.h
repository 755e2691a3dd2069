#pragma once
// The page that takes a TALV pack invitation from a screenshot of its QR
// code or from text, and askTalvInvite, which opens it and answers what it took.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace lk {

class Spinner;

// Pops itself with the trimmed invitation text once it has a valid one.
class TalvInvitePage : public QWidget {
  Q_OBJECT
 public:
  // Lets the user pick one image file; answers its path, or nothing.
  using PictureDialog = std::function<QCoro::Task<QString>(QWidget* parent)>;

  static constexpr int kMaxWidth = 560;
  static constexpr int kPadding = 20;
  static constexpr int kStepDisc = 24;
  static constexpr qint64 kImageLimitMb = 128;

  explicit TalvInvitePage(QWidget* parent = nullptr);

  void setPictureDialog(PictureDialog dialog) { _dialog = std::move(dialog); }
  QLineEdit* field() const { return _field; }
  bool fieldShown() const { return _fieldShown; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }

  // The texts of the codes in a picture file, in the reader's order; none for a picture
  // that cannot be read or is too large. Runs on any thread.
  static QStringList codesIn(const QString& path);

  // Takes a candidate: pops with it when valid, else shows errorText.
  void _take(const QString& text, const QString& errorText);
  void _paste();
  QCoro::Task<> _fromPicture();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _setError(std::optional<QString> error);
  void _setBusy(bool busy);
  void _restyle();

  PictureDialog _dialog;
  std::optional<QString> _error;
  bool _busy = false;
  bool _fieldShown = false;

  QPushButton* _back = nullptr;
  QWidget* _fieldRow = nullptr;
  QLineEdit* _field = nullptr;
  QPushButton* _save = nullptr;
  QWidget* _busyRow = nullptr;
  Spinner* _spinner = nullptr;
  QLabel* _errorLabel = nullptr;
  QList<QLabel*> _subtle;
};

// Pushes the page as a normal page; answers the text it returned, or nothing when the user left it.
QCoro::Task<std::optional<QString>> askTalvInvite(QWidget* context);

}  // namespace lk
