// The application's main thread: tasks run in the Qt event loop of the
// thread that owns the context object (the QCoreApplication).
#pragma once

#include <QObject>
#include <QPointer>

#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

class QtMainExecutor : public MainExecutor {
 public:
  explicit QtMainExecutor(QObject* context);

  void post(Task task) override;
  // A precise timer: retry waits are short and must not be coalesced.
  void postAfter(Clock::duration delay, Task task) override;

 private:
  // Tasks posted after the context is gone are dropped.
  QPointer<QObject> context_;
};

}  // namespace tovik
