#pragma once
// The header of the conversation screen: the chat's title, a subtitle that
// tells typing, presence, last visit or member count, the avatar, and the
// back, call, group-call, search and profile controls.

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/models.h"
#include "kit/kept_line.h"

namespace lk {

class AppState;
class ChatHeader;
class ChatView;
class LkIcon;

namespace chat_header {

inline constexpr int kCompactWidth = 520;
inline constexpr int kPill = 44;
inline constexpr QRgb kLockGreen = 0xFF34C759;
inline constexpr QRgb kCompactMuted = 0xFF8E8E93;

struct Subtitle {
  QString text;
  bool live = false;
  bool typing = false;
  bool operator==(const Subtitle&) const = default;
};

// What the header shows, worked out on each build.
struct Model {
  QString title;
  Subtitle subtitle;
  bool secret = false;
  bool muted = false;
  bool saved = false;
  bool group = false;
  QString avatarName;
  qint64 avatarId = 0;
  std::optional<qint64> avatarFile;
  std::optional<User> peer;
  bool canCall = false;
  bool privateCall = false;  // a private chat with a peer
  bool compact = false;
  bool embedded = false;
  bool operator==(const Model& other) const;
};

// The peer as AppState knows it now, else the chat's copy.
std::optional<User> peerOf(const AppState& app, const Chat& chat);
Subtitle subtitleOf(const AppState& app, const Chat& chat);
// A group call may be started here: a group without a known call, not a
// channel unless I own or run it.
bool canCall(const Chat& chat, bool callBanner);
Model modelOf(const AppState& app, const Chat& chat, bool callBanner, bool compact, bool embedded);
// The header of a conversation screen, its actions bound to the view.
ChatHeader* make(ChatView& view);

}  // namespace chat_header

// One line of text, shortened with an ellipsis to the width it gets.
class OneLine : public QWidget {
  Q_OBJECT
 public:
  OneLine(QString text, int px, int weight, QColor color, double lineHeight, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, _lineH}; }
  const QString& text() const { return _text; }
  void setText(const QString& text);
  void setAlignment(Qt::Alignment alignment);
  const QColor& color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  QColor _color;
  int _lineH = 0;
  Qt::Alignment _align = Qt::AlignLeft;
  KeptLine _line;
};

// A tappable icon of the header and the bars.
class IconTap : public QWidget {
  Q_OBJECT
 public:
  IconTap(const QString& icon, double size, int width, const QString& tooltip, std::function<void()> onTap,
          QWidget* parent = nullptr);
  LkIcon* icon() const { return _icon; }
  void setTint(std::optional<QColor> tint);
  // Runs the action as a click would.
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  LkIcon* _icon;
  std::function<void()> _onTap;
};

class ChatHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 56;

  struct Actions {
    std::function<void()> back;
    std::function<void()> info;
    std::function<void()> groupCall;
    std::function<void(bool video)> call;
    std::function<void()> search;
    // The compact "more" menu at a global position.
    std::function<void(QPoint)> moreMenu;
  };

  ChatHeader(AppState& app, Actions actions, QWidget* parent = nullptr);
  // Builds the header anew when the model differs from the one shown.
  void setModel(const chat_header::Model& model);
  const chat_header::Model& model() const { return _model; }
  // A control by its object name ("back", "groupCall", "call", "video", "search", "more", "titleBlock", …).
  QWidget* control(const QString& name) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _build();

  AppState& _app;
  Actions _actions;
  chat_header::Model _model;
  bool _built = false;
  QWidget* _row = nullptr;
};

}  // namespace lk
