// The Poll and Checklist tabs of the attachment panel.

#include <QScrollArea>
#include <QVBoxLayout>

#include "attachments/attach_fields.h"
#include "attachments/attach_panel.h"
#include "attachments/attach_ui.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/poll.h"
#include "core/special.h"
#include "core/state.h"

namespace lk {

namespace {

// Counts the entries with something besides whitespace, wherever they stand: "Yes", "  ", "No"
// gives 2. An empty list gives 0.
int filled(const QStringList& values) {
  int n = 0;
  for (const QString& v : values)
    if (!v.trimmed().isEmpty()) ++n;
  return n;
}

}  // namespace

// The 2 is written out here and has to stay in step with kMinAnswers, the minimum handed to the
// answer rows.
bool AttachPanel::pollReady() const {
  return !_question.trimmed().isEmpty() && filled(_answers) >= 2;
}

// One filled task is enough, though the tab starts with two empty rows.
bool AttachPanel::checklistReady() const {
  return !_title.trimmed().isEmpty() && filled(_tasks) >= 1;
}

// The fields start from the panel's members and write back to them, so building the tab anew keeps
// what was typed.
QWidget* AttachPanel::_poll() {
  auto scroll = attach_ui::scrollList(this);
  QVBoxLayout* col = scroll.column;
  col->addWidget(_caption2(i18n::tr(QStringLiteral("Question"))));
  col->addWidget(_card({attach_fields::growField(
      i18n::tr(QStringLiteral("Ask a question")), _question, kQuestionMax,
      [this](QString t) {
        _question = t;
        _refreshHeader();
      },
      this)}));
  col->addWidget(_caption2(i18n::tr(QStringLiteral("Answers"))));
  // The rows get the address of _answers, not a copy. Of the two callbacks one refreshes the
  // header alone, the other builds the tab again.
  attach_fields::FieldList answers{&_answers,
                                   i18n::tr(QStringLiteral("Answer")),
                                   kAnswerMax,
                                   kMinAnswers,
                                   kMaxAnswers,
                                   i18n::tr(QStringLiteral("Add an answer")),
                                   [this] { _refreshHeader(); },
                                   [this] { _rebuild(); }};
  col->addWidget(_card(attach_fields::rows(answers, this)));
  col->addSpacing(8);
  // The switch shows the opposite of _anon: with _anon false it starts on, and turning it off sets
  // _anon to true.
  auto* voters = new attach_ui::SwitchRow(
      i18n::tr(QStringLiteral("Show who voted")), !_anon, [this](bool on) { _anon = !on; }, this);
  voters->setObjectName(QStringLiteral("showVoters"));
  auto* several = new attach_ui::SwitchRow(
      i18n::tr(QStringLiteral("Several answers")), _multi, [this](bool on) { _multi = on; }, this);
  several->setObjectName(QStringLiteral("severalAnswers"));
  col->addWidget(_card({voters, several}));
  // Leaves 64 + 16 = 80 pixels under the last card, the strip's height and a margin.
  col->addSpacing(kStripHeight + 16);
  col->addStretch(1);
  return scroll.area;
}

QWidget* AttachPanel::_checklist() {
  auto scroll = attach_ui::scrollList(this);
  QVBoxLayout* col = scroll.column;
  col->addSpacing(8);
  QWidget* title = attach_fields::lineField(
      i18n::tr(QStringLiteral("Title")), _title, kTitleMax,
      [this](QString t) {
        _title = t;
        _refreshHeader();
      },
      this);
  title->setObjectName(QStringLiteral("titleField"));
  col->addWidget(_card({title}));
  col->addWidget(_caption2(i18n::tr(QStringLiteral("Checklist"))));
  attach_fields::FieldList tasks{&_tasks,
                                 i18n::tr(QStringLiteral("Task")),
                                 kTaskMax,
                                 1,
                                 kMaxTasks,
                                 i18n::tr(QStringLiteral("Add a task")),
                                 [this] { _refreshHeader(); },
                                 [this] { _rebuild(); }};
  col->addWidget(_card(attach_fields::rows(tasks, this)));
  col->addSpacing(kStripHeight + 16);
  col->addStretch(1);
  return scroll.area;
}

// Checks readiness itself, so a call with an unfinished poll does nothing. The text is composed
// before the send starts, so later edits don't change it.
void AttachPanel::_sendPoll() {
  if (!pollReady()) return;
  const QString text = poll::pollText(_question, _answers, _multi, _anon);
  AppState& app = _state;
  const qint64 chat = _chatId;
  // The reply is taken inside the action, not before it, so it is used up only if _run gets to
  // call the action.
  detached(_run([this, &app, chat, text]() -> QCoro::Task<> {
    return app.sendSpecial(chat, QStringLiteral("poll"), _takeReply(), QString(), text);
  }));
}

// Works as _sendPoll does: a list without a title or a filled task is dropped, and the text is
// fixed before _run gets the action.
void AttachPanel::_sendChecklist() {
  if (!checklistReady()) return;
  const QString text = special::checklistText(_title, _tasks);
  AppState& app = _state;
  const qint64 chat = _chatId;
  detached(_run([this, &app, chat, text]() -> QCoro::Task<> {
    return app.sendSpecial(chat, QStringLiteral("checklist"), _takeReply(), QString(), text);
  }));
}

}  // namespace lk
