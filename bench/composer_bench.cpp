// A typed character in the composer of the chat view (2,000 characters of
// text over a 10,000-message chat) next to the same key in a bare QTextEdit
// holding the same text. Each pass types a letter and erases it again, and
// lets the event loop run what the keys queued. The "rows rebuilt" counter
// counts list rows that were made anew while typing (it should stay 0).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QSet>
#include <QTemporaryDir>
#include <QTextEdit>

#include <memory>

#include "bench_main.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "conversation/composer.h"
#include "conversation/message_list.h"
#include "core/state.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kMessages = 10'000;
constexpr int kChars = 2'000;
constexpr qint64 kEpoch = 1'718'000'000'000;

// The phrase is 49 characters long, so 41 copies make 2,009 and the cut brings that to exactly
// 2,000.
QString composerText() {
  const QString words = QStringLiteral("the train leaves at nine from the north platform ");
  QString s;
  while (s.size() < kChars)
    s += words;
  s.truncate(kChars);
  return s;
}

// sendEvent delivers each key before it returns, while processEvents runs what the key posted. It
// is called after the letter and again after the backspace, so the work queued by the insertion is
// not merged with that of the erasure. The text ends as it began, which keeps its length the same
// for every pass.
void typeAndErase(QWidget* target) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QApplication::sendEvent(target, &release);
  QApplication::processEvents();
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(target, &back);
  QKeyEvent backUp(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(target, &backUp);
  QApplication::processEvents();
}

// textCursor() hands out a copy, so moving it leaves the editor alone until the caller passes the
// result to setTextCursor.
QTextCursor atEnd(QTextEdit* edit) {
  QTextCursor c = edit->textCursor();
  c.movePosition(QTextCursor::End);
  return c;
}

// The order of the fields matters, as they are destroyed from the last to the first: the view goes
// before the root widget that is its parent, and both go before the app state the view refers to.
// The directory comes first because the state is built on its path and must be gone before it is
// removed.
struct World {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<lk::ChatView> view;

  World() {
    app = offlineState(dir.path());
    lk::User other;
    other.id = 2;
    other.displayName = "Anna";
    app->users.insert(2, other);
    lk::Chat c;
    c.id = 1;
    c.peer = other;
    c.title = other.displayName;
    QList<lk::Message> list;
    list.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      lk::Message m;
      m.id = i + 1;
      m.chatId = 1;
      m.senderId = i % 3 == 0 ? 1 : 2;
      // Messages lie 97 s apart and run from oldest to newest, with ids rising alongside: the
      // first is 970,000 s (about 11 days) before kEpoch, the last 97 s before it.
      m.createdAt = kEpoch - qint64(kMessages - i) * 97'000;
      m.text = QStringLiteral("message %1 about the garden and the weather").arg(i);
      list.append(m);
    }
    c.lastMessage = list.last();
    app->chats.append(c);
    app->messages.insert(1, list);
    app->chatsLoaded = true;
    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->show();
  }
};

void BM_KeyInComposer(benchmark::State& state) {
  World w;
  w.view = std::make_unique<lk::ChatView>(*w.app, 1, true, w.root.get());
  w.view->setGeometry(w.root->rect());
  w.view->show();
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
  // Nobody answers the first load here: show the list as loaded.
  w.view->state().loadError.reset();
  w.view->state().loading = false;
  // The fields above are set directly, so the rebuild comes after them and before the rows are
  // recorded below.
  w.view->rebuild();
  QApplication::processEvents();
  QTextEdit* field = w.view->composer()->field();
  field->setPlainText(composerText());
  field->setFocus();
  field->setTextCursor(atEnd(field));
  QApplication::processEvents();
  // Recorded after the text is set and the events have run, so rows made during the setup do not
  // count as rebuilt.
  const QList<lk::MessageRow*> before = w.view->list()->findChildren<lk::MessageRow*>();
  const QSet<lk::MessageRow*> rows(before.begin(), before.end());
  for (auto _ : state)
    typeAndErase(field);
  int rebuilt = 0;
  // Rows are told apart by pointer. If 12 were there before and 2 of the 12 found now are new
  // objects, the count is 2; a row that merely disappeared adds nothing.
  for (lk::MessageRow* row : w.view->list()->findChildren<lk::MessageRow*>())
    rebuilt += rows.contains(row) ? 0 : 1;
  state.counters["rows rebuilt"] = rebuilt;
  state.counters["rows"] = double(rows.size());
}

void BM_KeyInBareTextEdit(benchmark::State& state) {
  World w;
  // Declared after the world, so it is destroyed first and leaves its parent's child list. The
  // root would otherwise try to delete an object that lives on the stack.
  QTextEdit edit(w.root.get());
  edit.setGeometry(60, kHeight - 60, kWidth - 120, 44);
  edit.setAcceptRichText(false);
  edit.show();
  edit.setPlainText(composerText());
  edit.setFocus();
  edit.setTextCursor(atEnd(&edit));
  QApplication::processEvents();
  for (auto _ : state)
    typeAndErase(&edit);
}

}  // namespace

BENCHMARK(BM_KeyInComposer)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KeyInBareTextEdit)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv);
}
