#pragma once
// The attachment panel: a bottom sheet with the File, Location, Checklist,
// Poll, Audio and Contact tabs, the send step the tabs share, and the order
// in which picked files go out.

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "attachments/attach_tabs.h"
#include "core/models.h"
#include "kit/completer.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;

namespace attach {

enum class PickType { media, audio, any };

// What tests answer instead of the platform's dialogs.
struct Seams {
  // The file dialog: the picked paths, empty for a cancelled dialog.
  std::function<QStringList(PickType)> pickFiles;
  // Stands for the whole panel: given the caption and the taken flag.
  std::function<void(const QString& caption, bool& taken)> panel;
};
Seams& seams();

inline constexpr int kRecentLimit = 25;

// Completes when the panel closes; sets *captionTaken when it sent something with the caption.
QCoro::Task<> showAttachPanel(QWidget* context, AppState& app, QString caption,
                              std::shared_ptr<bool> captionTaken, qint64 chatId, bool rich,
                              std::optional<qint64> replyTo, bool viaRadio);

// Picked files in their sending order: audio first (by track number when
// every audio name begins with a digit), then the rest in picked order; the
// album meta for two or more audio files.
struct PickPlan {
  QStringList order;
  QStringList audio;  // the audio files among them
  QString albumMeta;
};
PickPlan planPicked(const QStringList& paths, qint64 nowMicros);

// Accepted files of every loaded chat that pass the filter, newest first,
// one per name and size, at most 25; none for a secret chat.
QList<Message> sentFiles(const QHash<qint64, QList<Message>>& messages, bool rich,
                         const std::function<bool(const FileRef&)>& filter);

}  // namespace attach

class AttachPanel : public QWidget {
  Q_OBJECT
 public:
  enum class Tab { file, location, checklist, poll, sound, contact };

  static constexpr int kMaxWidth = 560;
  static constexpr double kHeightShare = 0.66;
  static constexpr double kInsetShare = 0.55;
  static constexpr int kMinHeight = 380;
  static constexpr int kWindowGap = 80;
  static constexpr int kTabMinWidth = 82;
  static constexpr int kStripHeight = 64;
  static constexpr int kHeaderHeight = 52;
  static constexpr int kMaxAnswers = 10;
  static constexpr int kMinAnswers = 2;
  static constexpr int kMaxTasks = 30;
  static constexpr int kQuestionMax = 300;
  static constexpr int kAnswerMax = 100;
  static constexpr int kTitleMax = 128;
  static constexpr int kTaskMax = 200;

  AttachPanel(AppState& state, qint64 chatId, std::optional<qint64> replyTo, QString caption, bool rich,
              std::shared_ptr<bool> sentFlag, bool viaRadio, QWidget* parent = nullptr);
  ~AttachPanel() override;

  // The panel's height in a window of that height with a keyboard inset.
  static int heightFor(int windowHeight, int keyboardInset = 0);

  const QList<Tab>& tabs() const { return _tabs; }
  Tab tab() const { return _tab; }
  bool busy() const { return _busy; }
  static QString label(Tab tab);
  void select(Tab tab);
  QPushButton* sendButton() const { return _sendButton; }
  QWidget* body() const { return _body; }
  // The strip's key of a tab, none when the panel does not offer it.
  QWidget* stripTab(Tab tab) const {
    const qsizetype i = _tabs.indexOf(tab);
    return i < 0 ? nullptr : _stripTabs.value(i);
  }
  bool pollReady() const;
  bool checklistReady() const;
  // The recent lists of the File and Audio tabs.
  QList<Message> recentFiles() const;
  QList<Message> recentAudio() const;
  // A pick that started sending: settled completes once its first file was
  // handed over or refused.
  struct PickRun {
    bool started = false;
    Completer<bool> settled;
  };
  std::shared_ptr<PickRun> pickRun() const { return _pickRun; }

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend struct AttachPanelTabs;

  QCoro::Task<> _run(std::function<QCoro::Task<>()> action);
  QString _takeCaption();
  std::optional<qint64> _takeReply();
  // A special message of a tab, through _run; true when it went.
  QCoro::Task<bool> _sendSpecial(QString kind, QString text, QString meta);
  void _close();
  void _rebuild();
  void _refreshHeader();
  void _buildStrip();
  QWidget* _card(const QList<QWidget*>& rows);
  QWidget* _caption2(const QString& text);
  QWidget* _action(const QString& icon, const QString& text, std::function<void()> onTap);
  QWidget* _fileRow(const Message& message, bool audio);
  QWidget* _files(bool audio);
  QWidget* _poll();
  QWidget* _checklist();
  void _sendPoll();
  void _sendChecklist();
  QCoro::Task<> _pickFiles(attach::PickType type);
  QCoro::Task<> _sendPicked(QStringList paths);
  void _placeStrip();

  AppState& _state;
  qint64 _chatId;
  std::optional<qint64> _replyTo;
  bool _rich;
  std::shared_ptr<bool> _sentFlag;
  bool _viaRadio;

  QList<Tab> _tabs;
  Tab _tab = Tab::file;
  bool _busy = false;
  std::optional<qint64> _reply;
  QString _captionCtl;

  // Poll tab.
  QString _question;
  QStringList _answers{QString(), QString()};
  bool _multi = false;
  bool _anon = false;
  // Checklist tab.
  QString _title;
  QStringList _tasks{QString(), QString()};

  std::unique_ptr<AttachPanelContext> _context;
  std::shared_ptr<PickRun> _pickRun = std::make_shared<PickRun>();

  QLabel* _titleLabel = nullptr;
  QPushButton* _sendButton = nullptr;
  QWidget* _header = nullptr;
  QVBoxLayout* _bodyHolder = nullptr;
  QPointer<QWidget> _body;
  QWidget* _strip = nullptr;
  QList<QWidget*> _stripTabs;
};

}  // namespace lk
