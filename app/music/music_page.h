#pragma once
// The music library page of the sidebar's music tab.

#include <QWidget>

namespace lk {

class AppState;

class MusicPage : public QWidget {
  Q_OBJECT
 public:
  explicit MusicPage(AppState& app, QWidget* parent = nullptr);
};

}  // namespace lk
