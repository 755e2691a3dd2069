#pragma once
// The own profile: its view and editor pages, and the helpers other screens
// share (birthday text, the own photo's choice sheet and the
// avatar with a camera badge).

#include <QDate>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include <qcoro/qcorotask.h>

class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace lk {

class AppState;
class Group;
class Row2;

namespace settings {

inline constexpr int kProfileAvatar = 120;
inline constexpr int kEditorAvatar = 64;
inline constexpr int kBadge = 34;
inline constexpr int kBadgeRing = 3;
inline constexpr int kBadgeIcon = 17;
inline constexpr int kNameSize = 22;
inline constexpr int kQrIcon = 21;
inline constexpr int kCopyIcon = 19;
inline constexpr double kVeilAlpha = 0.38;
inline constexpr int kBioLines = 4;
inline constexpr int kBirthdayYearsBack = 25;
inline constexpr int kSwatch = 24;

// The shown form of a date of birth, its age counted on today.
QString formatBirthday(const QString& text, const QDate& today = QDate());
// Replaces or removes the own photo; failures are shown.
QCoro::Task<> changeMyAvatar(QWidget* context, AppState& app);
// "pick", "remove" or nothing.
QCoro::Task<std::optional<QString>> _avatarSheet(QWidget* context, bool hasPhoto);
// First and last name of a display name.
std::pair<QString, QString> _split(const QString& displayName);

}  // namespace settings

// An avatar with a camera badge at its bottom right; a tap runs onTap.
class EditableAvatar : public QWidget {
  Q_OBJECT
 public:
  EditableAvatar(QWidget* avatar, std::function<void()> onTap, QWidget* parent = nullptr);
  QWidget* avatar() const { return _avatar; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _avatar;
  std::function<void()> _onTap;
};

// The page profile: the own avatar, name, link state and details.
class ProfileViewPage : public QWidget {
  Q_OBJECT
 public:
  explicit ProfileViewPage(AppState& app, QWidget* parent = nullptr);
  void refresh();
  QWidget* body() const { return _body; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppState& _app;
  QVBoxLayout* _column;
  QWidget* _body = nullptr;
};

// The page editProfile; holds the editor's state while it lives.
class EditProfilePage : public QWidget {
  Q_OBJECT
 public:
  explicit EditProfilePage(AppState& app, QWidget* parent = nullptr);
  void refresh();
  // Saves name, bio and date of birth; reports failures itself.
  QCoro::Task<> save();

  QLineEdit* firstField() const { return _first; }
  QLineEdit* lastField() const { return _last; }
  QPlainTextEdit* bioField() const { return _bio; }
  const QString& birthday() const { return _birthday; }
  void setBirthday(QString text);
  QWidget* removePhotoRow() const { return _removePhoto; }
  Row2* birthdayRow() const { return _birthdayRow; }
  QWidget* removeBirthdayRow() const { return _removeBirthday; }
  QWidget* avatarButton() const { return _avatarButton; }
  Row2* usernameRow() const { return _username; }
  // The date wheel's first, last and starting dates for the current birthday.
  std::tuple<QDate, QDate, QDate> wheelDates() const;

  QCoro::Task<> _pickBirthday();
  QCoro::Task<> _pickAvatar();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  QCoro::Task<> _removeAvatar();

  AppState& _app;
  QLineEdit* _first;
  QLineEdit* _last;
  QPlainTextEdit* _bio;
  QString _birthday;
  QVBoxLayout* _column;
  QPointer<QWidget> _avatarButton;
  QPointer<QWidget> _removePhoto;
  QPointer<Row2> _birthdayRow;
  QPointer<QWidget> _removeBirthday;
  QPointer<Row2> _username;
  QWidget* _faceBox = nullptr;
  QWidget* _photoBox = nullptr;
  QWidget* _birthBox = nullptr;
  QWidget* _infoBox = nullptr;
  bool _built = false;
  QString _shownFace;
  QString _shownBirthday;
  QString _shownInfo;
};

}  // namespace lk
