// The software-update framework as the updater drives it: a controller with
// an automatic-check flag and a user-initiated check behind its own user
// interface, and the questions it puts to its delegate. Updates of this
// system come as Debian packages, whose signatures apt checks; whatever
// framework is plugged in here installs through apt and never runs code it
// downloaded itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tovik {

class UpdateFrameworkDelegate {
 public:
  virtual ~UpdateFrameworkDelegate() = default;
  // An update is installed and the framework would relaunch the application
  // now. Yes postpones the relaunch; `relaunch` performs it later.
  virtual bool shouldPostponeRelaunch(std::function<void()> relaunch) = 0;
  // The update will be installed when the application quits. Yes takes the
  // installation over (`installNow` would install it at once); no leaves it
  // to the framework.
  virtual bool takesOverInstallOnQuit(std::function<void()> installNow) = 0;
  virtual bool supportsGentleReminders() = 0;
  // Whether the framework's own interface shows an update that a scheduled
  // check found, given whether the application has the user's focus.
  virtual bool shouldShowScheduledUpdate(bool immediateFocus) = 0;
  virtual void willShowUpdate(bool shown) = 0;
  virtual void didGiveUserAttention() = 0;
  virtual void willFinishUpdateSession() = 0;
};

class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  virtual std::string name() const = 0;
  virtual void setUserAgent(const std::string& userAgent) = 0;
  // Starts scheduled checks (when they are on).
  virtual void start() = 0;
  virtual bool automaticallyChecks() const = 0;
  virtual void setAutomaticallyChecks(bool on) = 0;
  // A check the user asked for, through the framework's own interface.
  virtual void checkForUpdates() = 0;
};

// Makes the framework's controller for a feed, not yet started, with its
// delegate; none when the build has no framework.
using UpdateFrameworkFactory =
    std::function<std::unique_ptr<UpdateFramework>(const std::string& feed, UpdateFrameworkDelegate& delegate)>;

}  // namespace tovik
