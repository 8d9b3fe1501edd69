// The bridge's login forms as questions: which password inputs are one-time
// codes, how labels are shown, when the saved password fills a form by
// itself (once per sign-in, only when it is all the form needs), and what the
// user's answer becomes for the bridge.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/openconnect/SignInForms.hpp"

namespace tovik {
namespace {

using Input = FormChallenge::Field;
using InputType = FormChallenge::Field::FieldType;
using FieldType = AuthChallenge::Field::FieldType;

// Leaving out the value gives an input with no value at all, which differs from text("user", ""),
// an input holding an empty one. The saved-password cases below cover both.
Input text(std::string id, std::optional<std::string> value = std::nullopt) {
  return Input{std::move(id), InputType::text, "Username:", std::move(value)};
}
// Passing std::nullopt as the label builds an input the bridge sent without one. The numeric flag
// has no parameter here, so tests that need it set the member afterwards.
Input password(std::string id = "password", std::optional<std::string> label = "Password:") {
  return Input{std::move(id), InputType::password, std::move(label)};
}
// Neither option is preselected: the inputs between label and options stay unset, so a form with
// this input still needs a choice from the user.
Input select(std::string id) {
  return Input{id,           InputType::select,
               "Group:",     std::nullopt,
               std::nullopt, std::vector<Input::Option>{{"eng", "Engineering"}, {"sales", "Sales Team"}}};
}
// The id is fixed to "form1", which the expected bridge answers repeat. The default "main" makes a
// password input a password for GlobalProtect but a one-time code for Fortinet, so tests about
// passwords pair it with GlobalProtect. Title, message, error and the rejected flag stay unset.
FormChallenge form(std::vector<Input> fields, std::optional<std::string> authID = "main") {
  return FormChallenge{"form1",      std::move(authID), std::nullopt,     std::nullopt,
                       std::nullopt, std::nullopt,      std::move(fields)};
}

class SignInFormsTests : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the catalogue is loaded when label() is
  // called. The locale is fixed to English to keep the results independent of the machine's
  // settings.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }
  // Expected labels are looked up in the catalogue instead of being written out, so rewording a
  // translation does not break the tests.
  static std::string label(std::string_view key) { return EngineStrings::text(key); }
};

// The two vendors have opposite defaults. A GlobalProtect password input is a password unless the
// form is "_challenge" or the input is numeric; a Fortinet one is a code unless the form is
// "_login", so a missing form id also means a code. Text and select inputs keep their type even in
// a "_challenge" form.
TEST_F(SignInFormsTests, PasswordInputsThatAreOneTimeCodes) {
  Input numeric = password();
  numeric.numeric = true;
  struct Case {
    const char* name;
    std::optional<std::string> authID;
    Input field;
    Vendor vendor;
    FieldType type;
  };
  const Case cases[] = {
      {"GlobalProtect password", "main", password(), Vendor::globalProtect, FieldType::password},
      {"GlobalProtect challenge form", "_challenge", password(), Vendor::globalProtect, FieldType::otp},
      {"numeric input", "main", numeric, Vendor::globalProtect, FieldType::otp},
      {"Fortinet login form", "_login", password(), Vendor::fortinet, FieldType::password},
      {"Fortinet, another form", "main", password(), Vendor::fortinet, FieldType::otp},
      {"Fortinet, no form id", std::nullopt, password(), Vendor::fortinet, FieldType::otp},
      {"text stays text", "_challenge", text("user"), Vendor::fortinet, FieldType::text},
      {"select stays select", "_challenge", select("group"), Vendor::globalProtect, FieldType::select},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = form({c.field}, c.authID);
    EXPECT_EQ(formFieldType(f, f.fields[0], c.vendor), c.type);
  }
}

TEST_F(SignInFormsTests, LabelsShownInTheUsersLanguageOrAsSent) {
  struct Case {
    std::optional<std::string> label;
    std::string id;
    FieldType type;
    std::string shown;
  };
  // Surrounding blanks and a final colon do not matter for the lookup: "Password: " and "
  // Challenge" both find a catalogue text. A label that is not found keeps its blanks, as " Token:
  // " shows. Without a label, a code gets the catalogue's text and a password falls back to the
  // input's id.
  const Case cases[] = {
      {"Username:", "user", FieldType::text, label(textkeys::fieldUsername)},
      {"Password: ", "pw", FieldType::password, label(textkeys::fieldPassword)},
      {" Challenge", "c", FieldType::otp, label(textkeys::fieldCode)},
      {"Code:", "c", FieldType::otp, label(textkeys::fieldCode)},
      {"password:", "pw", FieldType::password, "password:"},  // the table is case-sensitive
      {" Token: ", "token", FieldType::otp, " Token: "},      // any other label exactly as sent
      {std::nullopt, "secondary_password", FieldType::otp, label(textkeys::fieldCode)},
      {std::nullopt, "secondary_password", FieldType::password, "secondary_password"},
      {"answer", "answer", FieldType::otp, label(textkeys::fieldCode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("<none>") + " / " + c.id);
    // The input is a password type in every row, even the user name one; the type that counts is
    // passed separately, which keeps this test independent of formFieldType.
    Input field{c.id, InputType::password, c.label};
    EXPECT_EQ(fieldLabel(field, c.type), c.shown);
  }
}

TEST_F(SignInFormsTests, TheQuestionCarriesTheFormAsItIs) {
  FormChallenge f{"main-1",
                  "_challenge",
                  "Banner",
                  "Enter your code",
                  "Wrong code",
                  true,
                  {text("user", "alice"), password("code", std::nullopt), select("group")}};
  AuthChallenge question = makeFormChallenge(f, Vendor::globalProtect);
  EXPECT_EQ(question.id, "main-1");
  EXPECT_EQ(question.title, "Banner");
  EXPECT_EQ(question.message, "Enter your code");
  EXPECT_EQ(question.error, "Wrong code");
  EXPECT_TRUE(question.rejected);
  const auto& fields = std::get<AuthChallenge::Form>(question.content).fields;
  // Stops the test here if the count is wrong, since the lines below index up to fields[2].
  ASSERT_EQ(fields.size(), 3u);
  // The prefilled "alice" must reach the question. The final false means the value may not be
  // remembered; of the fields checked here only a real password, at the end of the test, may be.
  EXPECT_EQ(fields[0],
            (AuthChallenge::Field{"user", FieldType::text, label(textkeys::fieldUsername), "alice", {}, false}));
  EXPECT_EQ(fields[1],
            (AuthChallenge::Field{"code", FieldType::otp, label(textkeys::fieldCode), std::nullopt, {}, false}));
  EXPECT_EQ(fields[2].options,
            (std::vector<AuthChallenge::Field::Option>{{"eng", "Engineering"}, {"sales", "Sales Team"}}));
  // The helper leaves the form's rejected flag unset, and the question must still say false.
  EXPECT_EQ(makeFormChallenge(form({password()}), Vendor::globalProtect).rejected, false);
  EXPECT_TRUE(std::get<AuthChallenge::Form>(makeFormChallenge(form({password()}), Vendor::globalProtect).content)
                  .fields[0]
                  .rememberable);
}

TEST_F(SignInFormsTests, TheSavedPasswordFillsOnlyAFormThatNeedsNothingElse) {
  FormChallenge refused = form({text("user", "alice"), password()});
  refused.rejected = true;
  FormChallenge withError = form({password()});
  withError.error = "Try again";
  struct Case {
    const char* name;
    FormChallenge form;
    Vendor vendor;
    std::optional<std::string> filled;  // the input the saved password goes to
  };
  // One password input must be left to fill, with every user name already given and no choice
  // open. With inputs "a" and "b" both passwords, neither is filled; when "b" is numeric it counts
  // as a code, so "saved" goes to "a" and "b" is left out of the answer. An error or an earlier
  // refusal also stops the filling, so the user is asked instead.
  const Case cases[] = {
      {"prefilled user name and a password", form({text("user", "alice"), password()}), Vendor::globalProtect,
       "password"},
      {"a password alone", form({password()}), Vendor::globalProtect, "password"},
      {"an empty user name", form({text("user", ""), password()}), Vendor::globalProtect, std::nullopt},
      {"a user name without value", form({text("user"), password()}), Vendor::globalProtect, std::nullopt},
      {"a choice", form({select("group"), password()}), Vendor::globalProtect, std::nullopt},
      {"two passwords", form({password("a"), password("b")}), Vendor::globalProtect, std::nullopt},
      {"a password and a code", form({password("a"), Input{"b", InputType::password, "Code", {}, true}}),
       Vendor::globalProtect, "a"},
      {"only a code", form({password()}, "_challenge"), Vendor::globalProtect, std::nullopt},
      {"Fortinet login form", form({text("username", "alice"), password("credential")}, "_login"), Vendor::fortinet,
       "credential"},
      {"Fortinet form without id", form({password("credential")}, std::nullopt), Vendor::fortinet, std::nullopt},
      {"refused before", refused, Vendor::globalProtect, std::nullopt},
      {"with an error", withError, Vendor::globalProtect, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthenticationRequest request;
    request.profile.vendor = c.vendor;
    request.savedPassword = SecretString("saved");
    // A fresh state for each row, because an offer made in one row would block the next.
    FormState state;
    auto answer = savedPasswordAnswer(c.form, request, state);
    // The offer is used up only when a form was really filled. A form that had to be skipped
    // leaves it for a later one.
    EXPECT_EQ(state.offeredSavedPassword, c.filled.has_value());
    ASSERT_EQ(answer.has_value(), c.filled.has_value());
    if (answer) {
      // Only the password: the bridge keeps the prefilled values.
      EXPECT_EQ(*answer, (BridgeAnswer{"form1", BridgeAnswer::Action::submit,
                                       std::map<std::string, SecretString>{{*c.filled, "saved"}}}));
    }
  }
}

TEST_F(SignInFormsTests, TheSavedPasswordIsOfferedOncePerSignInAndNeverWithoutOne) {
  AuthenticationRequest request;
  FormState state;
  // This call comes first on purpose: with no saved password it must not use up the offer, or the
  // next call on the same state would fail.
  EXPECT_FALSE(savedPasswordAnswer(form({password()}), request, state)) << "no saved password";
  request.savedPassword = SecretString("saved");
  EXPECT_TRUE(savedPasswordAnswer(form({password()}), request, state));
  EXPECT_FALSE(savedPasswordAnswer(form({password()}), request, state)) << "the second form is asked";
}

TEST_F(SignInFormsTests, TheUsersAnswerGoesOnAsGivenAndMayBeRemembered) {
  FormState state;
  auto f = form({text("user"), password("first"), password("second"), password("code", "Code:")}, "main");
  f.fields[3].numeric = true;
  // "extra" belongs to no input of the form and "code" has no value here. The map is still
  // expected to arrive unchanged, with nothing dropped or added.
  std::map<std::string, SecretString> values{{"user", "alice"}, {"first", "one"}, {"second", "two"}, {"extra", "x"}};
  auto answer =
      bridgeAnswer(f, Vendor::globalProtect, AuthAnswer{"other-id", AuthAnswer::Action::submit, values, true}, state);
  ASSERT_TRUE(answer);
  // The answer came in with "other-id", but the bridge must get the id of the form being answered,
  // "form1".
  EXPECT_EQ(*answer, (BridgeAnswer{"form1", BridgeAnswer::Action::submit, values}));
  EXPECT_EQ(state.passwordToRemember, SecretString("one")) << "the first password input";

  // Each check below has its own state, so the password stored above cannot hide a wrong result.
  // The returned answers are ignored because only the state matters.
  FormState notAsked;
  bridgeAnswer(f, Vendor::globalProtect, AuthAnswer{"form1", AuthAnswer::Action::submit, values, false}, notAsked);
  EXPECT_FALSE(notAsked.passwordToRemember);
  FormState codesOnly;
  bridgeAnswer(form({password()}, "_challenge"), Vendor::globalProtect,
               AuthAnswer{"form1", AuthAnswer::Action::submit, {{"password", "123"}}, true}, codesOnly);
  EXPECT_FALSE(codesOnly.passwordToRemember) << "a one-time code is never remembered";

  // Anything but a submit gives the bridge no answer from this function and stores nothing, even
  // though these answers carry values and ask to remember them.
  for (auto action : {AuthAnswer::Action::cancel, AuthAnswer::Action::reject, AuthAnswer::Action::trustOnce}) {
    FormState s;
    EXPECT_FALSE(bridgeAnswer(f, Vendor::globalProtect, AuthAnswer{"form1", action, values, true}, s));
    EXPECT_FALSE(s.passwordToRemember);
  }
}

}  // namespace
}  // namespace tovik
