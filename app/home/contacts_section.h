#pragma once
// The contacts tab of the sidebar: the server's user directory with
// favourites first, filtered as the user types, with a swipe and a hold
// menu per person, and the way to the page of own invitations.

#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class AppState;
class PullToRefresh;
class SearchField;
class VirtualList;

namespace contacts {

inline constexpr QRgb kStar = 0xFFF2A33A;
inline constexpr QRgb kCall = 0xFF2FB36A;
inline constexpr int kStarIcon = 22;
inline constexpr double kStarOff = 0.55;
inline constexpr double kStarPressed = 0.8;
inline constexpr int kInviteIcon = 21;
inline constexpr int kTitleSize = 12;
inline constexpr int kTitleWeight = 700;
inline constexpr double kTitleSpacing = 0.6;
inline constexpr int kFavouritesGap = 8;

// The directory split for the list: indices into it, each sorted online
// first, then by display name without regard to case.
struct Listing {
  QList<int> favourites;
  QList<int> others;
};

// What a listing keeps of a directory between rebuilds: its entries in name
// order, lower-cased, and the row keys. It is made again when an entry's id,
// name or login changed.
struct NameOrder {
  std::vector<int> byName;
  std::vector<QString> names;   // lower case
  std::vector<QString> logins;  // lower case
  std::vector<QString> keys;
  std::vector<qint64> ids;
  std::vector<const QChar*> nameData;
  std::vector<const QChar*> loginData;

  // Brings the order up to date with the directory.
  void sync(const QList<User>& directory);
};

// users holds the freshest copies, whose favourite and online flags win.
Listing listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query);
Listing listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query,
                NameOrder& order);
// "person" and the id: a row's key, so its swipe state follows the person.
QString rowKey(qint64 userId);

}  // namespace contacts

class ContactsSection : public QWidget {
  Q_OBJECT
 public:
  using OpenChat = std::function<void(const Chat&)>;
  ContactsSection(AppState& app, OpenChat onOpen, QWidget* parent = nullptr);

  SearchField* search() const { return _search; }
  VirtualList* list() const { return _list; }
  PullToRefresh* pull() const { return _pull; }
  const QString& query() const { return _query; }
  const contacts::Listing& shown() const { return _shown; }

  // Pushes the page of own invitations.
  void _invite();
  QCoro::Task<> _personMenu(User user, QPoint globalPos);
  QCoro::Task<> _toggleStar(User user, bool haptic);
  QCoro::Task<> _write(qint64 userId);
  void _call(const User& user, bool video);

 private:
  void _rebuild();
  QWidget* _buildRow(int index, QWidget* parent);
  QWidget* _personRow(const User& user, QWidget* parent);
  bool _favourite(const User& user) const;

  AppState& _app;
  OpenChat _onOpen;
  SearchField* _search;
  VirtualList* _list;
  PullToRefresh* _pull;
  QString _query;
  contacts::Listing _shown;
  contacts::NameOrder _order;
  // The favourite flag each row was built with.
  QHash<qint64, bool> _built;
};

}  // namespace lk
