#pragma once
// The frame of the settings pages built from groups: the scaffold colour and a
// scrolling column whose content each rebuild makes anew. A page rebuilds when
// AppState notifies of what it shows and when the theme changes.

#include <QPointer>
#include <QWidget>

#include "core/changes.h"

class QVBoxLayout;

namespace lk {

class AppState;

class ColumnPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 640;
  static constexpr int kSpacing = 20;
  static constexpr int kTop = 8;

  ColumnPage(AppState& app, Changes shown, QWidget* parent = nullptr);
  void refresh() { rebuild(); }
  // The content of the last rebuild.
  QWidget* content() const { return _content; }

 protected:
  // Adds the page's rows to the fresh column.
  virtual void build(QVBoxLayout* column) = 0;
  // Makes the content anew; the old one goes once the loop runs.
  void rebuild();
  // While true, rebuilds wait (a slider is being dragged) and run once it turns false.
  virtual bool holdRebuild() const { return false; }
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

  AppState& _app;
  bool _pending = false;

 private:
  QVBoxLayout* _column;
  QPointer<QWidget> _content;
};

}  // namespace lk
