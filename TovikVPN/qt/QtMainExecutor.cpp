/*
 * Hands tasks to the event loop of the context object's thread, at once or after a delay; the
 * delayed path first goes through the immediate one.
 */
#include "TovikVPN/qt/QtMainExecutor.hpp"

#include <algorithm>
#include <chrono>

#include <QMetaObject>
#include <QTimer>

namespace tovik {

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context) {}

void QtMainExecutor::post(Task task) {
  QObject* context = context_.data();
  if (!context) return;
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(Clock::duration delay, Task task) {
  // Rounding up keeps the timer from being shorter than asked: 1.2 ms becomes 2 ms, and a negative
  // delay becomes 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Clock::duration::zero()));
  // The timer must be made in the context's thread, whichever thread asks.
  post([context = context_, ms, task = std::move(task)]() mutable {
    if (!context) return;
    QTimer::singleShot(ms, Qt::PreciseTimer, context.data(), std::move(task));
  });
}

}  // namespace tovik
