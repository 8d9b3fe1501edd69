// The profile editor's model: one per profile window. It fills its draft
// from the stored profile once (with whether a pre-shared key is saved and
// the stored OpenVPN configuration parsed again with its keys), imports an
// OpenVPN configuration file into the draft, and carries out Save and
// Delete against the profile store. The form sits on top and only edits the
// draft and the view flags.
//
// Save writes the secrets first and the profile after them, and closes the
// window only when every secret was stored: a failed keyring write keeps the
// window open with `saveProblem` saying why, so no secret is lost behind a
// closed window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TovikVPN/editor/ProfileEditorDraft.hpp"
#include "TovikVPN/profiles/ProfileStore.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class ProfileEditor {
 public:
  using Draft = ProfileEditorDraft;

  // `dismiss` closes the window. The store must outlive the editor.
  ProfileEditor(UUID profileID, ProfileStore& profiles, std::function<void()> dismiss);
  // Work still running (a load or a save) is abandoned.
  ~ProfileEditor();
  ProfileEditor(const ProfileEditor&) = delete;
  ProfileEditor& operator=(const ProfileEditor&) = delete;

  const UUID profileID;
  ProfileStore& profiles;
  Draft draft;
  bool loaded = false;
  bool showingAdvanced = false;
  bool confirmingDelete = false;
  bool choosingFile = false;
  // Why the last Save left the window open; cleared by the next Save.
  std::optional<std::string> saveProblem;

  // Told after the editor changed the draft or its state by itself, once a
  // keyring answer came in (the view's refresh).
  std::function<void()> changed;

  // Whether the store holds no profile with the identifier.
  bool isNew() const;
  // Whether a Save is waiting for the keyring.
  bool saving() const noexcept { return saving_ != nullptr; }

  // The first appearance: fills the draft from the stored profile, once per
  // window. The keyring's part arrives later; `done` runs when it has.
  void loadDraft(std::function<void()> done = {});
  // Stores the draft with its secrets and closes the window; `done` runs
  // when the Save has ended, whether the window closed or not. Does nothing
  // while the draft has problems or a Save is running.
  void save(std::function<void()> done = {});
  // Deletes the profile and its secrets and closes the window.
  void deleteProfile();

  // Imports the chosen configuration file into the draft, with the files it
  // names read from its folder.
  void importFile(const std::filesystem::path& file);
  void importOpenVPNFile(std::string_view text, const std::string& fileName, const OpenVPNConfig::LoadFile& loadFile);

  // The delete confirmation's title and message for the draft as it stands.
  std::string deleteTitle() const;
  std::string deleteMessage() const;

  static std::string openvpnProblemText(const OpenVPNConfig::Problem& problem);
  static std::string leftOutReasonText(OpenVPNConfig::Reason reason);
  static std::string leftOutCaption(const OpenVPNConfig::LeftOut& line);
  // The sentence that says what a keyring failure means to the user.
  static std::string keyringProblemText(const std::exception_ptr& error);

 private:
  MainTask<void> fillFromKeyring(Profile stored);
  MainTask<void> store();
  void tell();

  std::function<void()> dismiss_;
  std::unique_ptr<MainJob> loading_;
  std::unique_ptr<MainJob> saving_;
  // Counts imports, so that a stored configuration read late never
  // replaces one the user has imported meanwhile.
  int imports_ = 0;
  // The running Save stored everything.
  bool stored_ = false;
};

}  // namespace tovik
