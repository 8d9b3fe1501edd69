/*
 * Creates the update framework's controller, passes the user's requests on to it, and decides when
 * a finished update may relaunch the application. A relaunch offered while the connection is busy
 * is kept in `pendingInstall_`; installWhenIdle then re-arms itself at each phase change until the
 * connection is idle. Observers hear of a flag only when its value changes.
 */
#include "TovikVPN/updates/Updater.hpp"

#include <utility>

namespace tovik {

Updater::Updater(std::optional<std::string> feed, std::optional<std::string> version, Environment environment)
    : environment_(std::move(environment)), self_(std::make_shared<Updater*>(this)) {
  if (!feed || feed->empty() || !environment_.makeFramework) return;
  auto framework = environment_.makeFramework(*feed, *this);
  if (!framework) return;
  // The user agent is set before the framework's first request.
  framework->setUserAgent("Tovik VPN/" + version.value_or("?") + " " + framework->name());
  framework->start();
  controller_ = std::move(framework);
  // Assigned directly, since no observer can have been added during construction.
  automaticallyChecks_ = controller_->automaticallyChecks();
}

void Updater::set(bool& flag, bool value, Change change) {
  if (flag == value) return;
  flag = value;
  observers_.notify(change);
}

void Updater::setAutomaticallyChecks(bool on) {
  if (controller_) controller_->setAutomaticallyChecks(on);
  set(automaticallyChecks_, controller_ && controller_->automaticallyChecks(), Change::automaticallyChecks);
}

void Updater::checkForUpdates() {
  if (environment_.activateApplication) environment_.activateApplication();
  if (controller_) controller_->checkForUpdates();
}

void Updater::installWhenIdle() {
  // Two relaunches held back in a row leave two waits; the later one to wake finds nothing and
  // ends here.
  if (!pendingInstall_) return;
  if (environment_.connection.isIdle()) {
    // Emptied before the call, so the relaunch cannot run twice.
    auto install = std::exchange(pendingInstall_, nullptr);
    set(readyToInstall_, false, Change::readyToInstall);
    environment_.logger(LogLevel::info, "installing the update now that the connection is idle");
    install();
    return;
  }
  // Captures the executor itself and a weak pointer, so the callback touches nothing of an updater
  // that is gone.
  environment_.connection.observeNextPhaseChange([self = std::weak_ptr<Updater*>(self_), &main = environment_.main] {
    main.post([self] {
      if (auto updater = self.lock()) (*updater)->installWhenIdle();
    });
  });
}

bool Updater::shouldPostponeRelaunch(std::function<void()> relaunch) {
  if (environment_.connection.isIdle()) return false;
  pendingInstall_ = std::move(relaunch);  // one held back before is dropped
  set(readyToInstall_, true, Change::readyToInstall);
  installWhenIdle();
  return true;
}

bool Updater::takesOverInstallOnQuit(std::function<void()>) {
  set(readyToInstall_, true, Change::readyToInstall);
  return false;
}

void Updater::willShowUpdate(bool shown) {
  if (!shown) set(updateWaiting_, true, Change::updateWaiting);
}

}  // namespace tovik
