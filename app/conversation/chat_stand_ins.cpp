#include "conversation/chat_stand_ins.h"

namespace lk {

namespace group_call_page {

QCoro::Task<> startGroupCallSheet(QWidget*, AppState&, qint64) {
  co_return;
}

}  // namespace group_call_page

}  // namespace lk
