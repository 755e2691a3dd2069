#pragma once
// The chats section with the search and moderation routes, and helpers to
// drive its popups, dialogs and sheets.

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "home/section_support.h"
#include "kit/dialogs.h"
#include "kit/hold.h"
#include "kit/menu.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "server/search_routes.h"
#include "server/send_routes.h"

namespace lk::test {

class SearchFixture : public SectionFixture {
 protected:
  void SetUp() override {
    SectionFixture::SetUp();
    installSendRoutes(server);
    data = installSearchRoutes(server);
  }

  // The open layer of a kind on the root window (not one that is leaving), or null.
  template <typename T>
  T* layer() const {
    for (T* l : window()->findChildren<T*>()) {
      if (!l->isClosing()) return l;
    }
    return nullptr;
  }
  template <typename T>
  T* waitLayer() {
    T* found = nullptr;
    waitUntil([&] { return (found = layer<T>()) != nullptr; });
    return found;
  }
  // Lets opening and closing transitions end.
  void settle() {
    clk.advance(3000);
    processEvents();
  }

  // The row of the open menu with that value.
  MenuRow* menuRow(const QVariant& value) {
    PopupMenu* m = waitLayer<PopupMenu>();
    if (!m) return nullptr;
    for (MenuRow* r : m->rows()) {
      if (!r->isDivider() && r->value() == value) return r;
    }
    return nullptr;
  }
  QStringList menuLabels() {
    QStringList out;
    PopupMenu* m = waitLayer<PopupMenu>();
    if (!m) return out;
    for (MenuRow* r : m->rows())
      out.append(r->isDivider() ? QStringLiteral("—") : r->text());
    return out;
  }
  void choose(const QVariant& value) {
    MenuRow* r = menuRow(value);
    ASSERT_NE(r, nullptr) << value.toString().toStdString();
    QTest::mouseClick(r, Qt::LeftButton, {}, r->rect().center());
  }
  // Presses the dialog's button of that index (0 is "Cancel").
  void answer(int index) {
    Dialog* d = waitLayer<Dialog>();
    ASSERT_NE(d, nullptr);
    ASSERT_LT(index, d->buttons().size());
    d->buttons()[index]->click();
  }
  void dismiss() {
    ModalLayer* l = waitLayer<ModalLayer>();
    ASSERT_NE(l, nullptr);
    l->close();
  }

  QString toastText() const {
    NoticeArea* area = NoticeArea::of(window());
    return area && area->current() ? area->current()->text() : QString();
  }
  // Bodies of the requests, as sent.
  QList<QByteArray> bodies(const QByteArray& method, const QString& pattern) const {
    QList<QByteArray> out;
    for (const Request& r : asked(method, pattern))
      out.append(r.body);
    return out;
  }
  void waitRequests(const QByteArray& method, const QString& pattern, int count) {
    EXPECT_TRUE(waitUntil([&] { return int(asked(method, pattern).size()) >= count; }))
        << method.constData() << " " << pattern.toStdString();
  }

  std::shared_ptr<SearchData> data;
};

}  // namespace lk::test
