#include "conversation/composer_stand_ins.h"

namespace lk {

namespace round {

QCoro::Task<std::optional<RoundResult>> recordRound(QWidget*) {
  co_return std::nullopt;
}

}  // namespace round

}  // namespace lk
