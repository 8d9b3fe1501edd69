#include "TovikVPN/profiles/PasswordStore.hpp"

#include "core/text/UTF8.hpp"

namespace tovik {

void PasswordStore::save(const std::string& text, const UUID& id, Completion<void> done) const {
  keyring_->store(query(id), text, itemLabel, std::move(done));
}

void PasswordStore::read(const UUID& id, Completion<std::optional<std::string>> done) const {
  keyring_->lookup(query(id), [done = std::move(done)](Outcome<std::optional<std::string>> outcome) {
    if (!outcome.hasValue()) return done(outcome.error());
    auto bytes = std::move(outcome).value();
    if (!bytes) return done(std::optional<std::string>());
    done(std::optional<std::string>(utf8::decodeReplacing(*bytes)));
  });
}

void PasswordStore::remove(const UUID& id, Completion<void> done) const { keyring_->remove(query(id), std::move(done)); }

MainTask<void> PasswordStore::save(std::string text, UUID id) const {
  co_await awaitCompletion<void>([&](Completion<void> done) { save(text, id, std::move(done)); });
}

MainTask<std::optional<std::string>> PasswordStore::read(UUID id) const {
  co_return co_await awaitCompletion<std::optional<std::string>>(
      [&](Completion<std::optional<std::string>> done) { read(id, std::move(done)); });
}

MainTask<void> PasswordStore::remove(UUID id) const {
  co_await awaitCompletion<void>([&](Completion<void> done) { remove(id, std::move(done)); });
}

}  // namespace tovik
