// The keyring against a real gnome-keyring on a private session bus: items
// stored, replaced, read and deleted; a locked collection told apart from a
// missing item; no keyring and no bus as errors; a keyring that stops
// answering timed out on the main executor's clock.
#include <gtest/gtest.h>

#include <functional>

#include "platform/keyring/SecretServiceKeyring.hpp"
#include "platform/keyring/tests/KeyringLab.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using testing::KeyringLab;
using Kind = KeyringError::Kind;

const KeyringItem kItem{"com.tovik.vpn.test.password", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"};
// Shares its service with kItem and differs only in the account, so mixing the two up would show
// that the account is not matched.
const KeyringItem kOther{"com.tovik.vpn.test.password", "00000000-0000-4000-8000-000000000001"};

// Runs one call to its answer (or gives none when none came in time).
template <class T>
std::optional<Outcome<T>> answer(ManualExecutor& main, const std::function<void(Completion<T>)>& start) {
  std::optional<Outcome<T>> got;
  start([&](Outcome<T> outcome) { got.emplace(std::move(outcome)); });
  // Answers are posted to the main executor, so nothing reaches `got` until that executor is run.
  main.runUntil([&] { return got.has_value(); });
  return got;
}

// This helper, store and remove turn a call into a blocking one and rethrow its failure through
// value(). A missing answer is a plain runtime_error, which failureOf does not catch, so it fails
// the test and is not taken for a KeyringError.
std::optional<std::string> lookup(ManualExecutor& main, Keyring& keyring, const KeyringItem& item) {
  auto got = answer<std::optional<std::string>>(main, [&](auto done) { keyring.lookup(item, done); });
  if (!got) throw std::runtime_error("no answer");
  return std::move(*got).value();
}

void store(ManualExecutor& main, Keyring& keyring, const KeyringItem& item, const std::string& secret) {
  auto got = answer<void>(main, [&](auto done) { keyring.store(item, secret, "Tovik VPN", done); });
  if (!got) throw std::runtime_error("no answer");
  std::move(*got).value();
}

void remove(ManualExecutor& main, Keyring& keyring, const KeyringItem& item) {
  auto got = answer<void>(main, [&](auto done) { keyring.remove(item, done); });
  if (!got) throw std::runtime_error("no answer");
  std::move(*got).value();
}

// The kind of KeyringError the call failed with; none when it succeeded.
std::optional<Kind> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeyringError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(SecretServiceKeyring, StoresReplacesReadsAndDeletesOneItem) {
  KeyringLab lab;
  ManualExecutor main;
  SecretServiceKeyring keyring(main);

  EXPECT_EQ(lookup(main, keyring, kItem), std::nullopt);
  store(main, keyring, kItem, "first secret");
  EXPECT_EQ(lookup(main, keyring, kItem), "first secret");
  store(main, keyring, kItem, "second secret");
  EXPECT_EQ(lookup(main, keyring, kItem), "second secret");
  // Counted over the lab's own connection, not through the class under test: 1 means the second
  // store replaced the first item instead of adding another beside it.
  EXPECT_EQ(lab.itemCount(kItem.service, kItem.account), 1u);
  EXPECT_EQ(lookup(main, keyring, kOther), std::nullopt);

  // Bytes come back as they were given, also when they are not text.
  const std::string bytes("\xff\xfe\x00 key", 7);
  // The length 7 is given because the third byte is zero: ff, fe, 00, a space and "key". Without
  // it the string would end after two bytes.
  store(main, keyring, kOther, bytes);
  EXPECT_EQ(lookup(main, keyring, kOther), bytes);

  remove(main, keyring, kItem);
  EXPECT_EQ(lookup(main, keyring, kItem), std::nullopt);
  EXPECT_EQ(lab.itemCount(kItem.service, kItem.account), 0u);
  EXPECT_NO_THROW(remove(main, keyring, kItem));  // nothing there is no error
  // Removing kItem must leave the other account's item under the same service untouched.
  EXPECT_EQ(lookup(main, keyring, kOther), bytes);
}

TEST(SecretServiceKeyring, TellsALockedCollectionFromAMissingItem) {
  KeyringLab lab;
  ManualExecutor main;
  SecretServiceKeyring keyring(main);
  store(main, keyring, kItem, "kept while locked");

  lab.lock();
  EXPECT_EQ(failureOf([&] { lookup(main, keyring, kItem); }), Kind::locked);
  // kOther was never stored, yet the answer is `locked` and not "no item": absence is reported
  // only when the collection is open, as the last check of this test does.
  EXPECT_EQ(failureOf([&] { lookup(main, keyring, kOther); }), Kind::locked);
  EXPECT_EQ(failureOf([&] { store(main, keyring, kItem, "replaced"); }), Kind::locked);
  EXPECT_EQ(failureOf([&] { remove(main, keyring, kItem); }), Kind::locked);

  lab.unlock();
  // The old value also proves that the store and the remove refused above changed nothing.
  EXPECT_EQ(lookup(main, keyring, kItem), "kept while locked");
  EXPECT_EQ(lookup(main, keyring, kOther), std::nullopt);
}

TEST(SecretServiceKeyring, NoKeyringIsAnErrorAndNeverNoItem) {
  for (auto start : {KeyringLab::Start::busOnly, KeyringLab::Start::noBus}) {
    SCOPED_TRACE(start == KeyringLab::Start::busOnly ? "a bus without a keyring" : "no bus");
    // Declared before the executor and the keyring, so it is destroyed last, and each pass gets a
    // fresh bus and environment.
    KeyringLab lab(start);
    ManualExecutor main;
    SecretServiceKeyring keyring(main);
    EXPECT_EQ(failureOf([&] { lookup(main, keyring, kItem); }), Kind::unavailable);
    EXPECT_EQ(failureOf([&] { store(main, keyring, kItem, "secret"); }), Kind::unavailable);
    EXPECT_EQ(failureOf([&] { remove(main, keyring, kItem); }), Kind::unavailable);
  }
}

TEST(SecretServiceKeyring, AKeyringThatGoesAwayIsAnError) {
  KeyringLab lab;
  ManualExecutor main;
  SecretServiceKeyring keyring(main);
  // The store makes the keyring connect first, so this covers losing a service already in use,
  // unlike the test above, where there was none from the start.
  store(main, keyring, kItem, "secret");
  lab.stopKeyring();
  EXPECT_EQ(failureOf([&] { lookup(main, keyring, kItem); }), Kind::unavailable);
  EXPECT_EQ(failureOf([&] { remove(main, keyring, kItem); }), Kind::unavailable);
}

TEST(SecretServiceKeyring, CallsToAKeyringThatHangsTimeOutAndTheNextOnesRun) {
  KeyringLab lab;
  ManualExecutor main;
  // On the manual clock the first lookup starts at 0 s and the second at 1 s. At 4.999 s neither
  // is due, at 5 s the first fails and at 6 s the second. The second waited behind the first, so
  // its 5 s count from when it was made; counted from when it began to run, it would be due at 10
  // s.
  SecretServiceKeyring keyring(main, 5s);
  store(main, keyring, kItem, "secret");

  lab.pauseKeyring();
  std::optional<Outcome<std::optional<std::string>>> first, second;
  keyring.lookup(kItem, [&](auto outcome) { first.emplace(std::move(outcome)); });
  main.advance(1s);
  keyring.lookup(kItem, [&](auto outcome) { second.emplace(std::move(outcome)); });
  main.advance(3999ms);
  // Delivers whatever is already posted, so a time-out that came too early would be seen by the
  // next check.
  main.runPending();
  EXPECT_FALSE(first.has_value());
  main.advance(1ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(failureOf([&] { std::move(*first).value(); }), Kind::timedOut);
  main.advance(1s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(failureOf([&] { std::move(*second).value(); }), Kind::timedOut);

  lab.resumeKeyring();
  // The two calls that timed out must not block the queue or leave their late replies to this one.
  EXPECT_EQ(lookup(main, keyring, kItem), "secret");
}

TEST(SecretServiceKeyring, AnAnswerDueWhenTheKeyringEndsIsDropped) {
  KeyringLab lab;
  ManualExecutor main;
  // Lives outside the inner block because the callback holds a reference to it and must have
  // something valid to write to if it did run.
  bool answered = false;
  {
    SecretServiceKeyring keyring(main);
    store(main, keyring, kItem, "secret");
    // With the program stopped no reply can come, so the lookup is surely unanswered when the
    // block ends and the keyring is destroyed.
    lab.pauseKeyring();
    keyring.lookup(kItem, [&](auto) { answered = true; });
  }
  // Moves past the moment the time-out would have fired, to show that it went with the keyring.
  main.advance(SecretServiceKeyring::defaultTimeout);
  main.runPending();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace tovik
