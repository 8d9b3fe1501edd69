// How the connection coordinator shows its sign-in question: the sign-in
// window's presenter implements it, and the coordinator holds it weakly.
#pragma once

namespace tovik {

class ChallengePresenter {
 public:
  virtual ~ChallengePresenter() = default;

  // Opens a new window for the coordinator's current challenge; a window
  // still open from an earlier question is closed without answering.
  virtual void show() = 0;
  // Closes the window without answering: the presenter forgets the window
  // before closing it, so its own close handling answers nothing.
  virtual void close() = 0;
};

}  // namespace tovik
