// IPsec options: defaults of missing keys, the key-life rule of phase 2,
// group numbers as the JSON form, and values outside the editor's limits
// passing through the reader unchanged.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/profile/IPsecOptions.hpp"

namespace tovik {
namespace {

using IP = IPsecOptions;

// Spells out each default by itself, because a comparison with IP{} alone would still pass after a
// default in the header was changed, and records without that key would then read differently.
TEST(IPsecOptionsJSON, EmptyObjectReadsAsTheNewProfileDefaults) {
  const IP options = TovikJSON::decode<IP>("{}");
  EXPECT_EQ(options.exchangeMode, IP::ExchangeMode::aggressive);
  EXPECT_EQ(options.localID, std::nullopt);
  EXPECT_TRUE(options.xauth);
  EXPECT_TRUE(options.backupGateways.empty());
  // The two phases differ in their first proposal: aes128 goes with sha256 here and with sha1 in
  // phase 2.
  const std::vector<IP::Proposal> phase1{{IP::Encryption::aes128, IP::Authentication::sha256},
                                         {IP::Encryption::aes256, IP::Authentication::sha256}};
  EXPECT_EQ(options.phase1.proposals, phase1);
  EXPECT_EQ(options.phase1.dhGroups, std::vector<IP::DHGroup>{IP::DHGroup::modp2048});
  EXPECT_EQ(options.phase1.keyLife, 86400);
  EXPECT_TRUE(options.phase1.deadPeerDetection);
  const std::vector<IP::Proposal> phase2{{IP::Encryption::aes128, IP::Authentication::sha1},
                                         {IP::Encryption::aes256, IP::Authentication::sha256}};
  EXPECT_EQ(options.phase2.proposals, phase2);
  EXPECT_EQ(options.phase2.keyLifeSeconds, 43200);
  EXPECT_EQ(options.phase2.keyLifeKilobytes, std::nullopt);
  EXPECT_TRUE(options.phase2.pfs);
  EXPECT_EQ(options.phase2.dhGroup, IP::DHGroup::modp2048);
  EXPECT_EQ(options, IP{}) << "a default-made record is the editor's new profile";
  // Empty phase objects and null members must give the same result as missing keys, at the outer
  // level and inside the phases.
  EXPECT_EQ(TovikJSON::decode<IP>(R"({"phase1":{},"phase2":{},"local_id":null,"xauth":null})"), IP{});
}

// In each case an empty optional is itself an expectation: the record must have no such lifetime
// after reading.
TEST(IPsecOptionsJSON, PhaseTwoKeyLivesFollowWhichKeysAreNamed) {
  struct Case {
    const char* name;
    const char* phase2;
    std::optional<std::int64_t> seconds;
    std::optional<std::int64_t> kilobytes;
  };
  // Only the first row may give 43200. Naming either key, even as null, switches that default off,
  // so "kilobytes only" must leave the seconds empty.
  const Case cases[] = {
      {"neither key", "{}", 43200, std::nullopt},
      {"kilobytes only", R"({"key_life_kilobytes":10240})", std::nullopt, 10240},
      {"seconds only", R"({"key_life_seconds":3600})", 3600, std::nullopt},
      {"both", R"({"key_life_seconds":3600,"key_life_kilobytes":10240})", 3600, 10240},
      {"seconds null", R"({"key_life_seconds":null})", std::nullopt, std::nullopt},
      {"kilobytes null", R"({"key_life_kilobytes":null})", std::nullopt, std::nullopt},
      {"seconds null with kilobytes", R"({"key_life_seconds":null,"key_life_kilobytes":5120})", std::nullopt, 5120},
      {"largest kilobyte limit", R"({"key_life_kilobytes":4294967295})", std::nullopt, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto phase = TovikJSON::decode<IP::Phase2>(c.phase2);
    EXPECT_EQ(phase.keyLifeSeconds, c.seconds);
    EXPECT_EQ(phase.keyLifeKilobytes, c.kilobytes);
    // Written back, only the present key lives appear, and reading that again
    // gives the same record (a record without either stays without either).
    const std::string written = TovikJSON::encode(phase);
    // Looks for the key's name in the text, because a lifetime without a value must leave no key
    // at all; one written as null would be found here and fail.
    EXPECT_EQ(written.find("key_life_seconds") != std::string::npos, c.seconds.has_value()) << written;
    EXPECT_EQ(written.find("key_life_kilobytes") != std::string::npos, c.kilobytes.has_value()) << written;
    if (c.seconds || c.kilobytes) {
      EXPECT_EQ(TovikJSON::decode<IP::Phase2>(written), phase);
    }
  }
}

TEST(IPsecOptionsJSON, PresentListsAreKeptEvenEmpty) {
  const auto phase1 = TovikJSON::decode<IP::Phase1>(R"({"proposals":[],"dh_groups":[]})");
  EXPECT_TRUE(phase1.proposals.empty());
  EXPECT_TRUE(phase1.dhGroups.empty());
  // The written keys come in alphabetical order, so the expected text lists them that way. The key
  // life and dead peer detection were not in the input; the reader filled them in, and the writer
  // puts them out.
  EXPECT_EQ(TovikJSON::encode(phase1), R"({"dead_peer_detection":true,"dh_groups":[],"key_life":86400,"proposals":[]})");
  EXPECT_TRUE(TovikJSON::decode<IP::Phase2>(R"({"proposals":[]})").proposals.empty());
  // Null counts as a missing key and brings back the default list, unlike the empty list above.
  EXPECT_EQ(TovikJSON::decode<IP::Phase1>(R"({"dh_groups":null})").dhGroups, IP::Phase1{}.dhGroups);
}

TEST(IPsecOptionsJSON, GroupsTravelAsIKEGroupNumbers) {
  EXPECT_EQ(TovikJSON::decode<IP::Phase2>(R"({"dh_group":14})").dhGroup, IP::DHGroup::modp2048);
  // The extra parentheses keep the comma inside the braces from being read as a separator of the
  // macro's arguments.
  EXPECT_EQ(TovikJSON::decode<IP::Phase1>(R"({"dh_groups":[2,19]})").dhGroups,
            (std::vector<IP::DHGroup>{IP::DHGroup::modp1024, IP::DHGroup::ecp256}));
  // Goes through allCases, the same list the reader searches. A group declared in the enumeration
  // but left out of that list could not be read, and this loop would not try it either.
  for (auto group : allCases<IP::DHGroup>()) {
    EXPECT_EQ(TovikJSON::encode(group), std::to_string(rawValue(group)));
    EXPECT_EQ(TovikJSON::decode<IP::DHGroup>(std::to_string(rawValue(group))), group);
  }
  using K = JSONError::Kind;
  // Numbers that name no group are corrupt data: 3 lies in the gap between 2 and 5, 22 just past
  // the last group. Texts are a type mismatch, even when they hold a valid number or a case name.
  const std::pair<const char*, K> refused[] = {
      {"3", K::dataCorrupted},  {"0", K::dataCorrupted},   {"22", K::dataCorrupted}, {"-14", K::dataCorrupted},
      {"14.5", K::dataCorrupted}, {"\"14\"", K::typeMismatch}, {"\"modp2048\"", K::typeMismatch},
  };
  for (const auto& [text, kind] : refused) {
    try {
      TovikJSON::decode<IP::DHGroup>(text);
      // Reached only when the value was accepted. Without it such a row would pass unnoticed,
      // since the other check sits in the handler.
      ADD_FAILURE() << text;
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), kind) << text << ": " << e.what();
    }
  }
}

TEST(IPsecOptionsJSON, CipherAndHashWireValuesAreExact) {
  EXPECT_EQ(TovikJSON::decode<IP::Encryption>("\"3des\""), IP::Encryption::tripleDES);
  EXPECT_EQ(TovikJSON::decode<IP::Encryption>("\"aes256gcm\""), IP::Encryption::aes256GCM);
  // Matching is exact, including letter case: neither the names of the C++ cases nor other usual
  // spellings are accepted.
  for (const char* bad : {"\"tripleDES\"", "\"3DES\"", "\"aes256GCM\"", "\"aes-256\""})
    EXPECT_THROW(TovikJSON::decode<IP::Encryption>(bad), JSONError) << bad;
  EXPECT_THROW(TovikJSON::decode<IP::Authentication>("\"SHA256\""), JSONError);
  EXPECT_THROW(TovikJSON::decode<IP::ExchangeMode>("\"Aggressive\""), JSONError);
  // A cipher added to the table also has to change this count.
  EXPECT_EQ(allCases<IP::Encryption>().size(), 7u);
  EXPECT_EQ(allCases<IP::Authentication>().back(), IP::Authentication::sha512);
  EXPECT_EQ(allCases<IP::ExchangeMode>().front(), IP::ExchangeMode::aggressive);
}

TEST(IPsecOptionsJSON, ValuesOutsideTheEditorsLimitsPassThrough) {
  // Serves as input and as expected output, so it has no blanks, has its keys in alphabetical
  // order and leaves out the absent local_id. It exceeds the limits with nine gateways against
  // eight, three proposals against two, a key life of 60 against at least 120, and a GCM cipher in
  // phase 1.
  const std::string text =
      R"({"backup_gateways":["1","2","3","4","5","6","7","8","9"],"exchange_mode":"main",)"
      R"("phase1":{"dead_peer_detection":true,"dh_groups":[14],"key_life":60,)"
      R"("proposals":[{"authentication":"md5","encryption":"aes128gcm"},{"authentication":"sha1","encryption":"des"},)"
      R"({"authentication":"sha1","encryption":"des"}]},)"
      R"("phase2":{"dh_group":1,"key_life_kilobytes":1,"key_life_seconds":999999,"pfs":false,"proposals":[]},)"
      R"("xauth":true})";
  const auto options = TovikJSON::decode<IP>(text);
  EXPECT_EQ(options.phase1.proposals.size(), 3u);
  EXPECT_EQ(options.phase1.keyLife, 60);
  EXPECT_EQ(TovikJSON::encode(options), text);
  // Confirms that the 60 kept above really lies outside the range, so that the test shows what its
  // name says.
  EXPECT_FALSE(IP::keyLifeSecondsRange.contains(options.phase1.keyLife));
}

TEST(IPsecOptionsLimits, RangesGCMAndGroupOrder) {
  EXPECT_TRUE(IP::keyLifeSecondsRange.contains(120));
  EXPECT_TRUE(IP::keyLifeSecondsRange.contains(172800));
  // Both ends belong to the range, so each end is tried together with its neighbour outside.
  EXPECT_FALSE(IP::keyLifeSecondsRange.contains(119));
  EXPECT_FALSE(IP::keyLifeSecondsRange.contains(172801));
  EXPECT_TRUE(IP::keyLifeKilobytesRange.contains(5120));
  EXPECT_TRUE(IP::keyLifeKilobytesRange.contains(4294967295));
  // One more than the largest unsigned 32-bit number; the limits are held in 64 bits, so it does
  // not wrap round to 0.
  EXPECT_FALSE(IP::keyLifeKilobytesRange.contains(4294967296));
  EXPECT_EQ(IP::maxProposals, 2u);
  EXPECT_EQ(IP::maxBackupGateways, 8u);

  // Runs over the whole table, so a cipher added later is checked too and counts as not GCM unless
  // it is named here.
  for (auto e : allCases<IP::Encryption>())
    EXPECT_EQ(isGCM(e), e == IP::Encryption::aes128GCM || e == IP::Encryption::aes256GCM) << rawValue(e);

  // The built-in comparison of the enumeration follows the group numbers, so 14, 2, 19 becomes 2,
  // 14, 19.
  std::vector<IP::DHGroup> chosen{IP::DHGroup::modp2048, IP::DHGroup::modp1024, IP::DHGroup::ecp256};
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<IP::DHGroup>{IP::DHGroup::modp1024, IP::DHGroup::modp2048, IP::DHGroup::ecp256}));
  const auto all = allCases<IP::DHGroup>();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(dhGroupFromRaw(21), IP::DHGroup::ecp521);
  // 13 falls in the gap between 5 and 14, whereas 21 above is the last group there is.
  EXPECT_EQ(dhGroupFromRaw(13), std::nullopt);
}

}  // namespace
}  // namespace tovik
