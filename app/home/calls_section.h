#pragma once
// The calls tab of the sidebar: the call history as the server keeps it,
// with a call-back button per row and the sheet that starts a new call. It
// reloads a moment after a one-to-one call ends.

#include <QList>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace lk {

class AppState;
class PullToRefresh;
class VirtualList;

namespace calls_section {

inline constexpr QRgb kMissed = 0xFFEF4444;
inline constexpr auto kReloadAfterCall = std::chrono::milliseconds(600);
inline constexpr int kAvatar = 42;
inline constexpr int kArrow = 14;
inline constexpr int kCallBack = 20;
inline constexpr int kStampSize = 13;
inline constexpr int kSkeletonRows = 6;
inline constexpr int kEmptyIcon = 48;
inline constexpr double kEmptyIconOpacity = 0.6;
inline constexpr int kEmptyPadding = 28;
inline constexpr int kNewCallIcon = 22;
inline constexpr double kSheetHeight = 0.7;
inline constexpr int kSheetMaxWidth = 560;

// How a record reads in its row.
struct Status {
  bool outgoing = false;
  bool missed = false;  // title and arrow in red
  QString text;         // with the duration in brackets when there is one
};

// meId is the signed-in user's id, none without one.
Status status(const CallRecord& record, std::optional<qint64> meId);

}  // namespace calls_section

class CallsSection : public QWidget {
  Q_OBJECT
 public:
  explicit CallsSection(AppState& app, QWidget* parent = nullptr);

  const QList<CallRecord>& calls() const { return _calls; }
  bool loading() const { return _loading; }
  VirtualList* list() const { return _list; }
  PullToRefresh* pull() const { return _pull; }
  QWidget* newCallRow() const { return _newCallRow; }

  QCoro::Task<> _load();
  void _onCall();
  QCoro::Task<> _newCall();

 private:
  void _onUsers();
  void _sync();
  QWidget* _buildRow(int index, QWidget* parent);

  AppState& _app;
  QList<CallRecord> _calls;
  bool _loading = true;
  Generation _generation;
  QWidget* _newCallRow;
  QStackedWidget* _body;
  QWidget* _skeleton;
  QWidget* _empty;
  VirtualList* _list;
  PullToRefresh* _pull;
};

// One row of the history.
class CallRow : public QWidget {
  Q_OBJECT
 public:
  CallRow(AppState& app, CallRecord record, QWidget* parent = nullptr);
  const calls_section::Status& status() const { return _status; }
  QWidget* callBack() const { return _callBack; }
  QString title() const;
  QColor titleColour() const;
  QColor arrowColour() const { return _arrowColour; }
  bool hasAvatar() const { return _hasAvatar; }

 private:
  AppState& _app;
  CallRecord _record;
  calls_section::Status _status;
  QWidget* _callBack;
  QLabel* _title;
  QColor _arrowColour;
  bool _hasAvatar = false;
};

}  // namespace lk
