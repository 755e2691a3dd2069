#include "core/main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace lk {

int appMain(QWidget* window) {
  // The root view replaces this placeholder once start-up lands.
  auto* layout = new QVBoxLayout(window);
  auto* label = new QLabel(QStringLiteral("Larkspur"), window);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return 0;
}

}  // namespace lk
