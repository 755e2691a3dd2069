#pragma once
// What a chat row offers without opening the chat: the swipe buttons, the
// row menu, the mute picker, the confirmations and the read-only preview.
// Every action runs through ChatsSection::_chatDo (row_actions.cpp).

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

#include "core/models.h"
#include "kit/menu.h"
#include "kit/overlay.h"

namespace lk {

class AppState;

namespace row_actions {

inline constexpr QRgb kPinColour = 0xFF2FB36A;
inline constexpr QRgb kMuteColour = 0xFFF2A33A;
inline constexpr QRgb kRemoveColour = 0xFFE5484D;
inline constexpr QRgb kArchiveColour = 0xFF6B7686;
inline constexpr int kMenuMinWidth = 210;
inline constexpr int kMenuMaxWidth = 340;
inline constexpr auto kMenuIn = std::chrono::milliseconds(140);
inline constexpr auto kMenuOut = std::chrono::milliseconds(90);
inline constexpr int kDivider = 9;
inline constexpr int kPickerShift = 12;
inline constexpr qint64 kHourMs = 3'600'000;
inline constexpr qint64 kEightHoursMs = 28'800'000;
inline constexpr qint64 kTwoDaysMs = 172'800'000;
// The mute picker's answers besides an end time.
inline constexpr qint64 kToggleSound = -2;
inline constexpr qint64 kForever = -1;
inline constexpr int kPreviewLimit = 20;

// The chat counts as unread for the actions: unread messages, or marked unread.
bool countsUnread(const Chat& chat);

// One entry of the row menu or the mute picker; a divider carries nothing else.
struct Entry {
  QVariant value;
  QString icon;
  QString label;
  bool danger = false;
  bool divider = false;
};

// The row menu's entries for a chat, in order.
QList<Entry> menuEntries(const Chat& chat);
// The mute picker's entries; the end times count from now (ms).
QList<Entry> muteEntries(const Chat& chat, qint64 now);
// The width range and times every popup menu of the section uses.
PopupMenu::Options menuOptions();
// The rows of a popup menu for the entries, owned by context until the menu takes them.
QList<MenuRow*> menuRows(QWidget* context, const QList<Entry>& entries);

}  // namespace row_actions

// The preview of a chat's newest messages over its wallpaper, with "Open".
class ChatPreview : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 520;
  static constexpr int kAvatar = 40;
  static constexpr int kBubbleMax = 300;
  static constexpr int kTopRow = 60;
  static constexpr int kRadius = 18;

  // messages: newest first, as the server sends them.
  ChatPreview(QWidget* context, AppState& app, Chat chat, QList<Message> messages,
              std::function<void()> onOpen);
  // The texts of the bubbles, oldest first, as shown.
  QStringList bubbleTexts() const;
  QWidget* openButton() const { return _open; }

 protected:
  void place() override;

 private:
  QWidget* _open = nullptr;
  QStringList _texts;
};

}  // namespace lk
