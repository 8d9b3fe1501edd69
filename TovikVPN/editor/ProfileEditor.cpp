#include "TovikVPN/editor/ProfileEditor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>


#include "core/openvpn/OpenVPNConfigLoader.hpp"
#include "core/system/ReadWhole.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/text/UTF8.hpp"
#include "platform/keyring/Keyring.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;

struct Text {
  Q_DECLARE_TR_FUNCTIONS(ProfileEditor)
};

std::string text(const QString& s) { return s.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// The chosen file's bytes, or none when it is not a regular file that can be
// read whole within the size a configuration may have.
std::optional<std::string> readChosenFile(const fs::path& file) {
  UniqueFD fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > OpenVPNConfig::maximumSize)
    return std::nullopt;
  return readWhole(fd.get(), OpenVPNConfig::maximumSize);  // none also when it grew while being read
}

}  // namespace

ProfileEditor::ProfileEditor(UUID profileID, ProfileStore& profiles, std::function<void()> dismiss)
    : profileID(profileID), profiles(profiles), dismiss_(std::move(dismiss)) {}

ProfileEditor::~ProfileEditor() = default;

bool ProfileEditor::isNew() const { return !profiles.profile(profileID).has_value(); }

void ProfileEditor::tell() {
  if (changed) changed();
}

void ProfileEditor::loadDraft(std::function<void()> done) {
  if (loaded) {
    if (done) done();
    return;
  }
  loaded = true;
  auto stored = profiles.profile(profileID);
  if (!stored) {
    if (done) done();
    return;
  }
  draft = Draft(*stored);
  loading_ = std::make_unique<MainJob>(fillFromKeyring(*stored), [this, done = std::move(done)](std::exception_ptr) {
    auto finished = std::move(loading_);
    tell();
    if (done) done();
  });
  loading_->start();
}

MainTask<void> ProfileEditor::fillFromKeyring(Profile stored) {
  const int importsBefore = imports_;
  // Unknown counts as not saved: the form then asks for the key again.
  try {
    draft.hasPreSharedKey = (co_await profiles.preSharedKeys().read(profileID)).has_value();
  } catch (const std::exception&) {
    draft.hasPreSharedKey = false;
  }
  if (!stored.openvpn) co_return;

  OpenVPNConfig::Secrets secrets;
  std::exception_ptr unreadable;
  try {
    secrets = co_await profiles.openvpnSecrets(profileID);
  } catch (const std::exception&) {
    unreadable = std::current_exception();
  }
  if (imports_ != importsBefore) co_return;
  // Without its keys the configuration might parse and then be saved
  // without them; it stays unset and the form asks for the file.
  if (unreadable) {
    draft.openvpnProblem = text(Text::tr("The configuration's keys could not be read.")) + " " +
                           keyringProblemText(unreadable);
    co_return;
  }
  try {
    draft.openvpnConfig = OpenVPNConfig::parse(stored.openvpn->config, secrets);
  } catch (const Problem&) {
    draft.openvpnConfig.reset();
  }
}

void ProfileEditor::save(std::function<void()> done) {
  if (saving_ || !draft.problems().empty()) {
    if (done) done();
    return;
  }
  saveProblem.reset();
  stored_ = false;
  saving_ = std::make_unique<MainJob>(store(), [this, done = std::move(done)](std::exception_ptr) {
    auto finished = std::move(saving_);
    bool close = stored_;
    if (!close) tell();
    if (done) done();
    if (close && dismiss_) dismiss_();
  });
  saving_->start();
}

MainTask<void> ProfileEditor::store() {
  const Profile profile = draft.makeProfile(profileID);
  const std::string preSharedKey = draft.isIPsec() ? draft.preSharedKey : std::string();
  std::optional<OpenVPNConfig::Secrets> keys;
  if (isOpenVPNVendor(draft.vendor) && draft.openvpnConfig) keys = draft.openvpnConfig->secrets;

  std::string failed;
  try {
    // An empty field keeps the saved key.
    if (!preSharedKey.empty()) {
      failed = text(Text::tr("The pre-shared key was not saved."));
      co_await profiles.setPreSharedKey(preSharedKey, profileID);
    }
    if (keys) {
      failed = text(Text::tr("The configuration's keys were not saved."));
      co_await profiles.setOpenVPNKeys(*keys, profileID);
    }
  } catch (const std::exception&) {
    saveProblem = failed + " " + keyringProblemText(std::current_exception());
    co_return;
  }
  // A failed write of the file is the store's problem text; the window
  // closes all the same.
  profiles.put(profile);
  stored_ = true;
}

void ProfileEditor::deleteProfile() {
  profiles.remove(profileID);
  if (dismiss_) dismiss_();
}

void ProfileEditor::importFile(const fs::path& file) {
  auto bytes = readChosenFile(file);
  if (!bytes || !utf8::isValid(*bytes)) {
    draft.openvpnProblem = text(Text::tr("The file cannot be read as an OpenVPN configuration."));
    return;
  }
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  importOpenVPNFile(*bytes, file.filename().string(), OpenVPNConfigLoader::forFolder(folder.string()));
}

void ProfileEditor::importOpenVPNFile(std::string_view configuration, const std::string& fileName,
                                      const OpenVPNConfig::LoadFile& loadFile) {
  OpenVPNConfig config;
  try {
    config = OpenVPNConfig::parse(configuration, {}, loadFile);
  } catch (const Problem& problem) {
    draft.openvpnProblem = openvpnProblemText(problem);
    return;
  }
  ++imports_;
  draft.openvpnLeftOut = config.leftOut;
  if (config.hints.rememberPassword) draft.rememberPassword = *config.hints.rememberPassword;
  if (config.hints.reconnect) draft.reconnect = *config.hints.reconnect;
  draft.openvpnConfig = std::move(config);
  draft.openvpnFile = fileName;
  draft.openvpnProblem.reset();
  if (trimmedOfBlanks(draft.name).empty()) draft.name = fs::path(fileName).stem().string();
}

std::string ProfileEditor::deleteTitle() const { return text(Text::tr("Delete “%1”?").arg(q(draft.name))); }

std::string ProfileEditor::deleteMessage() const {
  if (draft.isIPsec()) return text(Text::tr("Its saved password and pre-shared key are deleted too."));
  if (isOpenVPNVendor(draft.vendor))
    return text(Text::tr("Its saved password and the configuration's keys are deleted too."));
  return text(Text::tr("Its saved password is deleted too."));
}

std::string ProfileEditor::openvpnProblemText(const Problem& problem) {
  using K = Problem::Kind;
  const QString line = QString::number(problem.line());
  const QString payload = q(problem.payload());
  switch (problem.kind()) {
    case K::notUTF8:
      return text(Text::tr("Line %1 is not text.").arg(line));
    case K::syntax:
      return text(
          Text::tr("Line %1 cannot be read the way OpenVPN reads it: check its quotes and backslashes.").arg(line));
    case K::lineTooLong:
      return text(Text::tr("Line %1 is longer than OpenVPN reads.").arg(line));
    case K::unclosedBlock:
      return text(Text::tr("<%1> on line %2 is never closed.").arg(payload, line));
    case K::invalidBlock:
      return text(Text::tr("<%1> on line %2 does not hold what it should.").arg(payload, line));
    case K::duplicateBlock:
      return text(Text::tr("<%1> appears again on line %2.").arg(payload, line));
    case K::nestedBlock:
      return text(Text::tr("Line %1 puts a file inside <connection>, which Tovik VPN does not take.").arg(line));
    case K::invalidArguments:
      return text(Text::tr("The values of %1 on line %2 are not valid.").arg(payload, line));
    case K::notInConnection:
      return text(Text::tr("%1 on line %2 cannot be inside <connection>.").arg(payload, line));
    case K::missingFile:
      return text(Text::tr("Line %1 names %2, which is not next to the configuration.").arg(line, payload));
    case K::fileOutsideFolder:
      return text(Text::tr("Line %1 names %2, outside the configuration's folder.").arg(line, payload));
    case K::tap:
      return text(Text::tr("The configuration asks for a TAP device (line %1), which Tovik VPN does not support.")
                      .arg(line));
    case K::staticKey:
      return text(Text::tr("The configuration uses a static key instead of certificates (line %1), which OpenVPN "
                           "2.7 no longer allows.")
                      .arg(line));
    case K::tooLarge:
      return text(Text::tr("The file is larger than an OpenVPN configuration can be."));
    case K::notAClient:
      return text(Text::tr("This is not a client configuration."));
    case K::noServer:
      return text(Text::tr("The configuration names no server."));
    case K::noTrust:
      return text(Text::tr("The configuration has no CA certificate to check the server with."));
    case K::certificateWithoutKey:
      return text(Text::tr("The configuration has a client certificate but not its key."));
    case K::keyWithoutCertificate:
      return text(Text::tr("The configuration has a client key but not its certificate."));
    case K::noClientAuthentication:
      return text(Text::tr("The configuration has no client certificate and asks for no password."));
    case K::conflict:
      return text(Text::tr("%1 on line %2 cannot be used together with %3.").arg(payload, line, q(problem.other())));
  }
  return text(Text::tr("The file cannot be read as an OpenVPN configuration."));
}

std::string ProfileEditor::leftOutReasonText(Reason reason) {
  switch (reason) {
    case Reason::setByTovikVPN:
      return text(Text::tr("Tovik VPN sets this itself"));
    case Reason::runsProgram:
      return text(Text::tr("runs a program"));
    case Reason::loadsCode:
      return text(Text::tr("loads code into OpenVPN"));
    case Reason::serverOnly:
      return text(Text::tr("for servers only"));
    case Reason::otherPlatform:
      return text(Text::tr("for Windows or Linux only"));
    case Reason::notSupported:
      return text(Text::tr("not supported yet"));
    case Reason::removed:
      return text(Text::tr("OpenVPN 2.7 no longer has it"));
    case Reason::passwordFile:
      return text(Text::tr("a password file: Tovik VPN asks, or keeps it in the keyring"));
    case Reason::unknown:
      return text(Text::tr("unknown to Tovik VPN"));
  }
  return text(Text::tr("unknown to Tovik VPN"));
}

std::string ProfileEditor::leftOutCaption(const OpenVPNConfig::LeftOut& line) {
  return text(Text::tr("Line %1: %2 (%3)")
                  .arg(QString::number(line.line), q(line.directive), q(leftOutReasonText(line.reason))));
}

std::string ProfileEditor::keyringProblemText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeyringError& e) {
    switch (e.kind()) {
      case KeyringError::Kind::locked:
        return text(Text::tr("The keyring is locked: unlock it and try again."));
      case KeyringError::Kind::unavailable:
        return text(Text::tr("No keyring is running."));
      case KeyringError::Kind::timedOut:
        return text(Text::tr("The keyring did not answer in time."));
      case KeyringError::Kind::failed:
        return text(Text::tr("The keyring reported: %1").arg(q(e.detail().empty() ? e.what() : e.detail())));
    }
  } catch (const std::exception& e) {
    return text(Text::tr("The keyring reported: %1").arg(q(e.what())));
  } catch (...) {
  }
  return text(Text::tr("The keyring reported: %1").arg(QString()));
}

}  // namespace tovik
