// Reporting and blocking a user against the test server.

#include <QPlainTextEdit>

#include "accounts/join.h"
#include "accounts/report_sheet.h"
#include "home/search_support.h"

namespace lk::test {
namespace {

class ReportTest : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    show();
    // Goes through the server's JSON, so the target is the app's own user type, filled as from a
    // reply.
    target = lk::User::fromJson(server.store().user(bob)->toJson());
  }
  // Starts the report without waiting for its end and returns the sheet, or null if none came up,
  // which callers must check.
  ReportSheet* openSheet() {
    detached(join::reportUser(section.get(), *app, target));
    BottomSheet* s = waitLayer<BottomSheet>();
    if (!s) return nullptr;
    settle();
    return qobject_cast<ReportSheet*>(s->content());
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // Has no "/api/v1" in front, as the request helpers expect; a fault needs the full path and adds
  // it.
  QString reportPath() const { return "/users/" + QString::number(bob) + "/report"; }
  lk::User target;
};

TEST_F(ReportTest, ReportThenBlockWithOneNotice) {
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Report: Bob");
  // There is no default reason, so nothing can be sent before a row is picked.
  EXPECT_FALSE(sheet->sendButton()->isEnabled());
  click(sheet->reasonRow(0));
  EXPECT_EQ(sheet->reason(), std::optional<QString>("spam"));
  EXPECT_TRUE(sheet->sendButton()->isEnabled());
  QTest::keyClicks(sheet->details(), "  rude  ");
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return toastText() == "Report sent to the server administrator"; }));
  QStringList order;
  for (const Request& r : server.log()) {
    if (r.method == "POST") order.append(r.path.mid(7) + " " + QString::fromUtf8(r.body));
  }
  // The report goes out before the block, and the blanks around the details are cut. The switch
  // was not touched, so blocking is on by default.
  EXPECT_EQ(order, (QStringList{reportPath() + R"( {"reason":"spam","text":"rude"})",
                                QString(R"(/blocks {"user_id":%1})").arg(bob)}));
  EXPECT_EQ(data->reports.size(), 1);
  EXPECT_EQ(NoticeArea::of(root.get())->queued(), 0) << "no separate \"User blocked\" notice";
}

TEST_F(ReportTest, WithoutBlockingOnlyTheReportGoes) {
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  click(sheet->reasonRow(4));
  // One click turns the switch off, as it starts out on.
  click(sheet->blockSwitch());
  EXPECT_FALSE(sheet->alsoBlock());
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  // Empty details are sent as an empty text, not left out.
  EXPECT_EQ(bodies("POST", reportPath()), QList<QByteArray>{R"({"reason":"other","text":""})"});
  EXPECT_TRUE(asked("POST", "/blocks").isEmpty());
}

TEST_F(ReportTest, AFailedBlockKeepsTheSheetAndTheNextSendOnlyBlocks) {
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  click(sheet->reasonRow(1));
  // Only the block fails, and only once: the report before it has already been accepted when the
  // error appears.
  server.fault("/api/v1/blocks", Response::error(500, "block list is busy"), 1, "POST");
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return toastText() == "Block list is busy"; }));
  EXPECT_FALSE(sheet->busy());
  EXPECT_TRUE(sheet->sendButton()->isEnabled());
  EXPECT_EQ(layer<BottomSheet>()->content(), sheet);
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return toastText() == "Report sent to the server administrator"; }));
  // The sheet remembers that its report went through, so the second send skips it. That leaves one
  // report, but two block requests, of which one was stored.
  EXPECT_EQ(data->reports.size(), 1) << "the administrator gets one report";
  EXPECT_EQ(data->blocks.size(), 1);
  EXPECT_EQ(asked("POST", "/blocks").size(), 2);
}

TEST_F(ReportTest, AFailedReportShowsTheErrorAndADismissalSendsNothing) {
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  click(sheet->reasonRow(2));
  server.fault("/api/v1" + reportPath(), Response::error(500, "reports are closed"), 1, "POST");
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return toastText() == "Reports are closed"; }));
  // A failed report stops the sequence, so nobody is blocked without the report having arrived.
  EXPECT_TRUE(asked("POST", "/blocks").isEmpty());
  dismiss();
  settle();
  // Still the one failed attempt; closing the sheet does not send it again.
  EXPECT_EQ(asked("POST", reportPath()).size(), 1);
}

TEST_F(ReportTest, DetailsAreCutAt500Characters) {
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  // The limit counts visible characters: 499 letters and the thumb with its skin tone make 500,
  // though they take 503 UTF-16 units. Cutting by units would tear the emoji apart.
  sheet->details()->setPlainText(QString("a").repeated(499) + "👍🏽" + "tail");
  EXPECT_EQ(sheet->details()->toPlainText(), QString("a").repeated(499) + "👍🏽");
  EXPECT_EQ(report_sheet::cutToGraphemes(QString("é").repeated(3), 2), "éé");
  EXPECT_EQ(report_sheet::cutToGraphemes("short", 500), "short");
}

TEST_F(ReportTest, NamesAreShownAsPlainText) {
  target.displayName = "<b>Bob</b>";
  detached(join::blockUser(section.get(), *app, target));
  Dialog* d = waitLayer<Dialog>();
  ASSERT_NE(d, nullptr);
  QLabel* title = nullptr;
  // The dialog has several labels, so the title is found by how its text begins.
  for (QLabel* l : d->findChildren<QLabel*>()) {
    if (l->text().startsWith("Block user")) title = l;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Block user: <b>Bob</b>");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  // Cancels the question, so the dialog is gone before the report sheet opens.
  answer(0);
  settle();
  ReportSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->textFormat(), Qt::PlainText);
}

TEST_F(ReportTest, BlockUserAsksFirst) {
  struct Case {
    QString name;
    int button;  // 0 cancel, 1 block, -1 dismiss
    std::optional<Response> fault;
    bool want;
    QString toast;
    int requests;
  };
  // The order matters: the log is not cleared between cases, so the last column is a running
  // total. The failed block makes it 1 and the successful one 2.
  const QList<Case> cases = {
      {"cancelled", 0, std::nullopt, false, "", 0},
      {"dismissed", -1, std::nullopt, false, "", 0},
      {"failed", 1, Response::error(500, "no blocking today"), false, "No blocking today", 1},
      {"blocked", 1, std::nullopt, true, "User blocked", 2},
  };
  for (const Case& c : cases) {
    if (c.fault) server.fault("/api/v1/blocks", *c.fault, 1, "POST");
    // An empty value means the question is still open, which differs from an answer of false. The
    // shared pointer keeps the place alive for the coroutine even if the test leaves early.
    auto result = std::make_shared<std::optional<bool>>();
    // Everything comes in as a parameter and nothing is captured, because parameters are copied
    // into the coroutine while captures would stay in the lambda object, which may be gone when it
    // resumes.
    auto runIt = [](QWidget* context, AppState* app, lk::User user,
                    std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
      *out = co_await join::blockUser(context, *app, user);
    };
    detached(runIt(section.get(), app.get(), target, result));
    Dialog* d = waitLayer<Dialog>();
    ASSERT_NE(d, nullptr);
    QStringList texts;
    for (QLabel* l : d->findChildren<QLabel*>())
      texts.append(l->text());
    EXPECT_TRUE(texts.contains("Block user: Bob")) << texts.join("|").toStdString();
    if (c.button < 0) {
      dismiss();
    } else {
      answer(c.button);
    }
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); })) << c.name.toStdString();
    EXPECT_EQ(**result, c.want) << c.name.toStdString();
    EXPECT_EQ(int(asked("POST", "/blocks").size()), c.requests) << c.name.toStdString();
    if (!c.toast.isEmpty()) {
      EXPECT_EQ(toastText(), c.toast);
    }
    // Lets the closed dialog go away before the next case waits for its own.
    settle();
  }
}

}  // namespace
}  // namespace lk::test
