#pragma once
// Stand-in for the group-call start sheet that the conversation screen opens.

#include <QtGlobal>

#include <qcoro/qcorotask.h>

class QWidget;

namespace lk {

class AppState;

namespace group_call_page {

// Joins the chat's call or offers to start one; completes at once until the
// group-call screens come.
QCoro::Task<> startGroupCallSheet(QWidget* context, AppState& app, qint64 chatId);

}  // namespace group_call_page

}  // namespace lk
