// The application's side of software updates: it makes the update
// framework's controller when a feed is configured, answers the framework's
// questions, and keeps three flags for the menu-bar panel, the settings and
// the quit decision. Its one decision of its own: an update that is ready
// to relaunch the application waits while a connection is in any phase but
// idle, and is installed as soon as the phase becomes idle.
//
// Without a feed, or in a build without a framework, the updater stays
// inert: no controller, the flags stay false. A main-thread object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovikVPN/observers/ObserverList.hpp"
#include "TovikVPN/updates/UpdateFramework.hpp"
#include "core/model/Enums.hpp"
#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

class Updater : private UpdateFrameworkDelegate {
 public:
  // What the updater reads of the connection coordinator.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual bool isIdle() const = 0;
    // Calls `changed` once, on the main thread, at the next change of the
    // phase.
    virtual void observeNextPhaseChange(std::function<void()> changed) = 0;
  };

  // One line for the log ("updates" category); info stands for the log's
  // default level.
  using Logger = std::function<void(LogLevel, const std::string&)>;

  struct Environment {
    Connection& connection;
    MainExecutor& main;
    Logger logger;
    std::function<void()> activateApplication;
    UpdateFrameworkFactory makeFramework;  // empty: this build has none
  };

  enum class Change { updateWaiting, readyToInstall, automaticallyChecks };

  // `feed` is the Info value of the framework's feed key (none when it is
  // missing or not a text); `version` the application's short version.
  Updater(std::optional<std::string> feed, std::optional<std::string> version, Environment environment);
  ~Updater() override = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // An update was found that the framework's own interface does not show.
  bool updateWaiting() const noexcept { return updateWaiting_; }
  // An update waits to be installed, at quit or once the connection is idle.
  bool readyToInstall() const noexcept { return readyToInstall_; }
  // As the framework reports it.
  bool automaticallyChecks() const noexcept { return automaticallyChecks_; }
  bool hasController() const noexcept { return controller_ != nullptr; }

  void setAutomaticallyChecks(bool on);
  // Brings the application to the front and, with a controller, starts a
  // check the user asked for.
  void checkForUpdates();
  // Runs the held-back relaunch when the connection is idle; otherwise
  // waits for the next phase change and tries again.
  void installWhenIdle();

  int addObserver(ObserverList<Change>::Observer observer) { return observers_.add(std::move(observer)); }
  void removeObserver(int id) { observers_.remove(id); }

 private:
  bool shouldPostponeRelaunch(std::function<void()> relaunch) override;
  bool takesOverInstallOnQuit(std::function<void()> installNow) override;
  bool supportsGentleReminders() override { return true; }
  bool shouldShowScheduledUpdate(bool immediateFocus) override { return immediateFocus; }
  void willShowUpdate(bool shown) override;
  void didGiveUserAttention() override { set(updateWaiting_, false, Change::updateWaiting); }
  void willFinishUpdateSession() override { set(updateWaiting_, false, Change::updateWaiting); }

  void set(bool& flag, bool value, Change change);

  Environment environment_;
  bool updateWaiting_ = false;
  bool readyToInstall_ = false;
  bool automaticallyChecks_ = false;
  std::unique_ptr<UpdateFramework> controller_;
  std::function<void()> pendingInstall_;
  ObserverList<Change> observers_;
  // Gone with the updater: a phase change that comes later finds no updater.
  std::shared_ptr<Updater*> self_;
};

}  // namespace tovik
