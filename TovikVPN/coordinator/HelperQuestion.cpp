/*
 * Turns a question relayed by the helper into a one-field form: the kind picks message, label and
 * field type, and the helper's challenge id is carried over unchanged.
 */
#include "TovikVPN/coordinator/HelperQuestion.hpp"

#include <QCoreApplication>
#include <QString>

namespace tovik {
namespace {

// Sets the translation context to ConnectionCoordinator; under another name, tr would miss the
// entries filed there and return the English keys.
struct Text {
  Q_DECLARE_TR_FUNCTIONS(ConnectionCoordinator)
};

std::string text(const QString& translated) { return translated.toStdString(); }

}  // namespace

AuthChallenge helperQuestion(const TunnelChallenge& challenge) {
  using FieldType = AuthChallenge::Field::FieldType;
  std::optional<std::string> message;
  std::string label;
  FieldType type = FieldType::password;
  switch (challenge.kind) {
    case TunnelChallenge::Kind::question:
      message = challenge.text;
      label = text(Text::tr("Answer"));
      // With echo the typed answer may be seen, so it gets the one-time-code field; without echo
      // it gets the password field.
      type = challenge.echo ? FieldType::otp : FieldType::password;
      break;
    case TunnelChallenge::Kind::oneTimeCode:
      message = text(Text::tr("Signing in again takes a new one-time code."));
      label = text(Text::tr("One-time code"));
      type = FieldType::otp;
      break;
    case TunnelChallenge::Kind::keyPassword:
      message = text(Text::tr("The profile's private key is protected by a password."));
      label = text(Text::tr("Private key password"));
      type = FieldType::password;
      break;
  }
  AuthChallenge::Field field{kHelperAnswerField, type, std::move(label), std::nullopt, {}, false};
  return AuthChallenge{challenge.id, std::nullopt, std::move(message), std::nullopt, false,
                       AuthChallenge::Form{{std::move(field)}}};
}

}  // namespace tovik
