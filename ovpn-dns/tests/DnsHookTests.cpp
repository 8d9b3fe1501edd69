// The hook's environment-to-file rules, value checks and file handling, run in-process on a temporary folder.
#include "ovpn-dns/DnsHook.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace tovik {
namespace {

namespace fs = std::filesystem;

// Runs the hook in-process and compares its exit status, its whole error output and the resulting
// dns.json with exact expectations. One table varies the environment in a fresh folder, the other
// varies the folder and what lies in it; both go through runHook, which calls the hook and then
// reads the file back. The last tests call the address and port checks directly. The string
// constants must stay above the tables, whose initialisers copy them at start-up.
std::optional<std::string> readFile(const fs::path& path) {
  // Looks at the entry itself, not at what a link points to, so a link or a directory named
  // dns.json counts as no file. A missing path gives nothing as well, without an exception.
  if (!fs::is_regular_file(fs::symlink_status(path))) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the stream's fail bit here, but the result is still an empty string,
  // distinct from no file.
  text << in.rdbuf();
  return text.str();
}

struct Run {
  int status;
  std::string errors;
  // None when no regular dns.json is there after the run, whatever the status was.
  std::optional<std::string> file;
};

Run runHook(const fs::path& folder, const HookEnvironment& environment) {
  std::ostringstream errors;
  int status = tovik_dns_hook(folder.string(), environment, errors);
  // The file is looked up only after the hook has returned, and by the same path the hook was
  // given, so a file written through a linked folder would be found too.
  return {status, errors.str(), readFile(folder / "dns.json")};
}

// The given variables come after script_type and dev. The first entry of a name counts, so they
// cannot override these two; a case that needs another type or device spells out its whole
// environment.
HookEnvironment up(std::initializer_list<std::string> variables) {
  HookEnvironment environment{"script_type=up", "dev=tun0"};
  environment.insert(environment.end(), variables);
  return environment;
}

// Without any settings both lists are still written, empty, and the line feed is part of the file.
const std::string kEmpty = "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[]}\n";
const std::string kMessage = "tovik-ovpn-dns: ";

// Returns a complete line with its line feed, so that expectations can be joined in the order in
// which the hook reports. The output is compared as a whole, so a missing, extra or misplaced line
// fails the case.
std::string leftOutDomain(const std::string& variable) {
  return kMessage + "leaving out " + variable + ", which is not a domain name\n";
}
std::string leftOutAddress(const std::string& variable) {
  return kMessage + "leaving out " + variable + ", which is not an IP address\n";
}

struct FileCase {
  const char* name;
  HookEnvironment environment;
  // 2 when the script type or the device is refused, in which case nothing is written. Values left
  // out do not change the status: it stays 0 even if no server remains.
  int status;
  std::optional<std::string> file;  // none: no file may exist afterwards
  // Messages about the search list come before those about servers, because the file is built in
  // that order. In HostileDhcpOptions the line for foreign_option_6, a domain, therefore stands
  // before the one for foreign_option_4, an address.
  std::string errors;
};

// One character more than the 63 a label may have. The long names below keep their labels within
// 63, so only the total length decides: cutting two characters from the first label leaves 61 + 63
// + 63 + 63 and 3 dots, which is 253.
const std::string kLabel64(64, 'a');
// 4 labels of 63 and 3 dots: 255 characters, over the 253 a name may have.
const std::string kName255 =
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd');
// 253 characters exactly, still a name.
const std::string kName253 = kName255.substr(2);

const FileCase kFileCases[] = {
    {"NoEnvironment", {}, 2, std::nullopt, kMessage + "script_type is not dns-up or dns-down\n"},
    {"OtherScriptType",
     {"script_type=route-up", "dev=tun0"},
     2,
     std::nullopt,
     kMessage + "script_type is not dns-up or dns-down\n"},
    {"MissingDevice", {"script_type=up"}, 2, std::nullopt, kMessage + "dev is not a tun device\n"},
    {"DeviceWithSixDigits",
     {"script_type=up", "dev=tun123456"},
     2,
     std::nullopt,
     kMessage + "dev is not a tun device\n"},
    {"DeviceNotTun", {"script_type=up", "dev=utun3"}, 2, std::nullopt, kMessage + "dev is not a tun device\n"},
    {"DeviceWithNewline", {"script_type=up", "dev=tun0\n"}, 2, std::nullopt, kMessage + "dev is not a tun device\n"},
    {"DeviceWithQuote", {"script_type=up", "dev=tun0\""}, 2, std::nullopt, kMessage + "dev is not a tun device\n"},
    {"UpWithoutDns", up({}), 0, kEmpty, ""},
    {"DnsUpNamedAsInLaterOpenvpn", {"script_type=dns-up", "dev=tun0"}, 0, kEmpty, ""},
    {"FirstEntryOfANameCounts",
     {"script_type=up", "dev=tun7", "dev=evil\"", "script_type=down"},
     0,
     "{\"v\":1,\"dev\":\"tun7\",\"search_domains\":[],\"servers\":[]}\n",
     ""},
    {"FullDnsSettings",
     up({"dns_search_domain_1=corp.example.", "dns_search_domain_2=Lab.Example", "dns_server_1_address_1=10.0.0.53",
         "dns_server_1_address_2=FD00:0000:0000:0000:0000:0000:0000:0053", "dns_server_1_port_2=5353",
         "dns_server_1_resolve_domain_1=internal.example", "dns_server_1_resolve_domain_2=_srv.example",
         "dns_server_1_dnssec=optional", "dns_server_1_transport=DoT", "dns_server_2_address_1=10.0.0.54",
         "dns_server_2_port_1=53"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[\"corp.example\",\"Lab.Example\"],\"servers\":["
     "{\"addresses\":[{\"address\":\"10.0.0.53\"},{\"address\":\"fd00::53\",\"port\":5353}],"
     "\"resolve_domains\":[\"internal.example\",\"_srv.example\"],\"dnssec\":\"optional\",\"transport\":\"DoT\"},"
     "{\"addresses\":[{\"address\":\"10.0.0.54\",\"port\":53}],\"resolve_domains\":[]}]}\n",
     ""},
    {"HostileDomains",
     up({"dns_search_domain_1=$(id)", "dns_search_domain_2=a\"b", "dns_search_domain_3=ok.example\n\"x",
         "dns_search_domain_4=-lead.example", "dns_search_domain_5=trail-.example", "dns_search_domain_6=a..b",
         "dns_search_domain_7=" + kLabel64 + ".example", "dns_search_domain_8=" + kName255,
         "dns_search_domain_9=", "dns_search_domain_10=.", "dns_search_domain_11=a b", "dns_search_domain_12=ex\\u0022",
         "dns_search_domain_13=" + kName253, "dns_search_domain_14=" + kName253 + ".",
         "dns_search_domain_15=ok.example..", "dns_search_domain_16=caf\xc3\xa9.example"}),
     0, "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[\"" + kName253 + "\",\"" + kName253 + "\"],\"servers\":[]}\n",
     leftOutDomain("dns_search_domain_1") + leftOutDomain("dns_search_domain_2") +
         leftOutDomain("dns_search_domain_3") + leftOutDomain("dns_search_domain_4") +
         leftOutDomain("dns_search_domain_5") + leftOutDomain("dns_search_domain_6") +
         leftOutDomain("dns_search_domain_7") + leftOutDomain("dns_search_domain_8") +
         leftOutDomain("dns_search_domain_9") + leftOutDomain("dns_search_domain_10") +
         leftOutDomain("dns_search_domain_11") + leftOutDomain("dns_search_domain_12") +
         leftOutDomain("dns_search_domain_15") + leftOutDomain("dns_search_domain_16")},
    {"HostileAddresses",
     up({"dns_server_1_address_1=fe80::1%eth0", "dns_server_1_address_2=10.0.0.256", "dns_server_1_address_3=1.2.3",
         "dns_server_1_address_4=10.0.0.1\n", "dns_server_1_address_5=$(id)", "dns_server_1_address_6=\"10.0.0.1\"",
         "dns_server_1_address_7=010.0.0.1", "dns_server_1_address_8=::1", "dns_server_2_address_1=::g",
         "dns_server_2_address_2=" + std::string(46, '1'), "dns_server_2_resolve_domain_1=lost.example"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[{\"addresses\":[{\"address\":\"::1\"}],"
     "\"resolve_domains\":[]}]}\n",
     leftOutAddress("dns_server_1_address_1") + leftOutAddress("dns_server_1_address_2") +
         leftOutAddress("dns_server_1_address_3") + leftOutAddress("dns_server_1_address_4") +
         leftOutAddress("dns_server_1_address_5") + leftOutAddress("dns_server_1_address_6") +
         leftOutAddress("dns_server_1_address_7") + leftOutAddress("dns_server_2_address_1") +
         leftOutAddress("dns_server_2_address_2")},
    {"BadPorts",
     up({"dns_server_1_address_1=10.0.0.1", "dns_server_1_port_1=0", "dns_server_2_address_1=10.0.0.2",
         "dns_server_2_port_1=65536", "dns_server_3_address_1=10.0.0.3", "dns_server_3_port_1=053",
         "dns_server_3_address_2=10.0.0.4", "dns_server_3_port_2=65535", "dns_server_4_address_1=10.0.0.5",
         "dns_server_4_port_1=53\n"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[{\"addresses\":[{\"address\":\"10.0.0.4\","
     "\"port\":65535}],\"resolve_domains\":[]}]}\n",
     kMessage + "leaving out dns_server_1_address_1, whose port is not 1 to 65535\n" + kMessage +
         "leaving out dns_server_2_address_1, whose port is not 1 to 65535\n" + kMessage +
         "leaving out dns_server_3_address_1, whose port is not 1 to 65535\n" + kMessage +
         "leaving out dns_server_4_address_1, whose port is not 1 to 65535\n"},
    {"UnknownDnssecOrTransport",
     up({"dns_server_1_address_1=10.0.0.1", "dns_server_1_dnssec=maybe", "dns_server_2_address_1=10.0.0.2",
         "dns_server_2_transport=tls", "dns_server_3_address_1=10.0.0.3", "dns_server_3_dnssec=no",
         "dns_server_3_transport=plain", "dns_server_4_address_1=10.0.0.4", "dns_server_4_dnssec=yes\"}"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[{\"addresses\":[{\"address\":\"10.0.0.3\"}],"
     "\"resolve_domains\":[],\"dnssec\":\"no\",\"transport\":\"plain\"}]}\n",
     kMessage + "leaving out DNS server 1, whose DNSSEC or transport setting is unknown\n" + kMessage +
         "leaving out DNS server 2, whose DNSSEC or transport setting is unknown\n" + kMessage +
         "leaving out DNS server 4, whose DNSSEC or transport setting is unknown\n"},
    {"OnlyTheNumberedRangeIsRead",
     up({"dns_search_domain_0=zero.example", "dns_search_domain_64=last.example", "dns_search_domain_65=over.example",
         "dns_server_0_address_1=10.0.0.9", "dns_server_16_address_8=10.0.0.16", "dns_server_16_address_9=10.0.0.17",
         "dns_server_17_address_1=10.0.0.18", "dns_server_16_resolve_domain_65=over.example"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[\"last.example\"],\"servers\":[{\"addresses\":[{\"address\":"
     "\"10.0.0.16\"}],\"resolve_domains\":[]}]}\n",
     ""},
    {"DhcpOptionsOnly",
     up({"foreign_option_1=dhcp-option DNS 10.8.0.53", "foreign_option_2=dhcp-option DNS6 FD00::53",
         "foreign_option_3=dhcp-option DNS 10.8.0.53", "foreign_option_4=dhcp-option DOMAIN corp.example",
         "foreign_option_5=dhcp-option DOMAIN-SEARCH search.example", "foreign_option_6=dhcp-option NTP 10.8.0.1",
         "foreign_option_8=dhcp-option DOMAIN corp.example", "foreign_option_9=dhcp-option DNS 10.8.0.54"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[\"corp.example\",\"search.example\"],\"servers\":["
     "{\"addresses\":[{\"address\":\"10.8.0.53\"},{\"address\":\"fd00::53\"},{\"address\":\"10.8.0.54\"}],"
     "\"resolve_domains\":[]}]}\n",
     ""},
    {"ForeignOptionNumbers",
     up({"foreign_option_2=dhcp-option DNS 10.8.0.2", "foreign_option_1=dhcp-option DNS 10.8.0.1",
         "foreign_option_2=dhcp-option DNS 10.8.0.3", "foreign_option_01=dhcp-option DNS 10.8.0.4",
         "foreign_option_0=dhcp-option DNS 10.8.0.5", "foreign_option_1024=dhcp-option DNS 10.8.0.6",
         "foreign_option_1025=dhcp-option DNS 10.8.0.7", "foreign_option_x=dhcp-option DNS 10.8.0.8"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[{\"addresses\":[{\"address\":\"10.8.0.1\"},"
     "{\"address\":\"10.8.0.2\"},{\"address\":\"10.8.0.6\"}],\"resolve_domains\":[]}]}\n",
     ""},
    {"HostileDhcpOptions",
     up({"foreign_option_1=dhcp-option DOMAIN $(id)", "foreign_option_2=dhcp-option DOMAIN a\"b",
         "foreign_option_3=dhcp-option DOMAIN-SEARCH x\ny", "foreign_option_4=dhcp-option DNS 10.8.0.53;id",
         "foreign_option_5=dhcp-option DNS6 fe80::1%tun0", "foreign_option_6=dhcp-option DOMAIN ok.example extra",
         "foreign_option_7=dhcp-option DNS", "foreign_option_8=route 10.0.0.0 255.0.0.0",
         "foreign_option_9=dhcp-option DNS 10.8.0.55"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[],\"servers\":[{\"addresses\":[{\"address\":\"10.8.0.55\"}],"
     "\"resolve_domains\":[]}]}\n",
     leftOutDomain("foreign_option_1") + leftOutDomain("foreign_option_2") + leftOutDomain("foreign_option_3") +
         leftOutDomain("foreign_option_6") + leftOutAddress("foreign_option_4") + leftOutAddress("foreign_option_5")},
    // What openvpn 2.6.14 hands the script when the server pushes "dns" options next to "dhcp-option DOMAIN":
    // the DNS, DNS6 and DOMAIN-SEARCH entries are its copies of the dns_* ones.
    {"DnsOptionsWithOpenvpnCopies",
     up({"dns_search_domain_1=one.example", "dns_search_domain_2=two.example", "dns_server_1_address_1=10.8.0.54",
         "dns_server_1_address_2=fd00::54", "dns_server_1_dnssec=optional", "dns_server_1_port_2=5353",
         "dns_server_1_resolve_domain_1=internal.example", "dns_server_2_address_1=10.8.0.55",
         "foreign_option_1=dhcp-option DOMAIN corp.example", "foreign_option_2=dhcp-option DOMAIN one.example",
         "foreign_option_3=dhcp-option DNS 10.8.0.54", "foreign_option_4=dhcp-option DNS6 fd00::54",
         "foreign_option_5=dhcp-option DNS 10.8.0.55", "foreign_option_6=dhcp-option DOMAIN-SEARCH one.example",
         "foreign_option_7=dhcp-option DOMAIN-SEARCH two.example", "foreign_option_8=dhcp-option DOMAIN-SEARCH $(id)"}),
     0,
     "{\"v\":1,\"dev\":\"tun0\",\"search_domains\":[\"one.example\",\"two.example\",\"corp.example\"],\"servers\":["
     "{\"addresses\":[{\"address\":\"10.8.0.54\"},{\"address\":\"fd00::54\",\"port\":5353}],"
     "\"resolve_domains\":[\"internal.example\"],\"dnssec\":\"optional\"},"
     "{\"addresses\":[{\"address\":\"10.8.0.55\"}],\"resolve_domains\":[]}]}\n",
     ""},
    // A server left out for its setting must not come back through its openvpn copy.
    {"LeftOutServerStaysOut",
     up({"dns_server_1_address_1=10.8.0.54", "dns_server_1_transport=tls",
         "foreign_option_1=dhcp-option DNS 10.8.0.54"}),
     0, kEmpty, kMessage + "leaving out DNS server 1, whose DNSSEC or transport setting is unknown\n"},
};

// Keeps failure output to the case's name; the environments hold line feeds, quotes and very long
// names.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class DnsHookFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(DnsHookFileTest, WritesOnlyCheckedValues) {
  const auto& c = GetParam();
  // A new folder for each case, so a file found afterwards can only come from this run.
  TempDir folder{"tovik-ovpn-dns"};
  auto run = runHook(folder.path(), c.environment);
  EXPECT_EQ(run.status, c.status);
  // Compares presence as well as content: a file where none is expected fails, and so does the
  // reverse.
  EXPECT_EQ(run.file, c.file);
  EXPECT_EQ(run.errors, c.errors);
  // The temporary name must be gone whether the hook wrote the file or refused to.
  EXPECT_FALSE(fs::exists(folder.path() / "dns.json.tmp"));
  if (run.file) {
    struct stat status {};
    // Stops here on failure, since the zeroed structure would make the two checks below
    // misleading.
    ASSERT_EQ(::stat((folder.path() / "dns.json").c_str(), &status), 0);
    // The mask drops the file type bits. Read and write for the owner must be all that remains, so
    // a group or other bit fails the test.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
  }
}

// GoogleTest takes only letters, digits and underscores in these names, and they must be unique,
// which limits what a row's name may be.
INSTANTIATE_TEST_SUITE_P(Environments, DnsHookFileTest, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder and the files in it, each prepared before the run.
struct FolderCase {
  const char* name;
  // Used as the value of script_type. Both directions occur, because the folder check must hold
  // for removing the file as well as for writing it.
  const char* scriptType;
  // Gets the test's own temporary folder. The path it returns may be a different one, such as a
  // link or a file inside that folder.
  std::function<fs::path(const fs::path& folder)> prepare;  // returns the folder to give the hook
  int status;
  std::optional<std::string> file;
  std::string errors;  // "%s" stands for the folder given to the hook
  // Gets the temporary folder, not the path that prepare returned. It runs after the comparisons
  // and may also clear up what the case put there.
  std::function<void(const fs::path& folder)> check = nullptr;
  // Has a default, as check has, so that rows without a need for them can end at errors.
  HookEnvironment variables = {};  // beside script_type and dev
};

// Prepares the folder with one file in it.
std::function<fs::path(const fs::path&)> withFile(std::string name, std::string content) {
  // Captures by copy, because the returned function runs long after name and content have gone.
  return [=](const fs::path& f) {
    // The unnamed stream closes at the end of this statement, so the content is in the file before
    // the hook runs.
    std::ofstream(f / name) << content;
    return f;
  };
}

// The hook must refuse a folder that others can enter, that is reached through a link, or that is
// missing or no folder, each time with status 1 and the same message. The remaining rows use an
// accepted folder and vary what already lies under dns.json or dns.json.tmp.
const FolderCase kFolderCases[] = {
    {"OpenToOthers", "up",
     [](const fs::path& f) {
       fs::permissions(f, fs::perms(0755));
       return f;
     },
     1, std::nullopt, kMessage + "%s is not a folder only this user can use\n"},
    {"OpenToGroup", "down",
     [](const fs::path& f) {
       // Execute permission for the group alone is enough for a refusal; the test is not only
       // about others being able to read or write.
       fs::permissions(f, fs::perms(0710));
       return f;
     },
     1, std::nullopt, kMessage + "%s is not a folder only this user can use\n"},
    {"Missing", "up", [](const fs::path& f) { return f / "absent"; }, 1, std::nullopt,
     kMessage + "%s is not a folder only this user can use\n"},
    {"SymbolicLink", "up",
     [](const fs::path& f) {
       fs::create_directory(f / "real");
       // The real folder has an acceptable mode, so the link is the only thing left to refuse. The
       // check afterwards makes sure that nothing was written through it.
       fs::permissions(f / "real", fs::perms(0700));
       fs::create_directory_symlink(f / "real", f / "link");
       return f / "link";
     },
     1, std::nullopt, kMessage + "%s is not a folder only this user can use\n",
     [](const fs::path& f) { EXPECT_FALSE(fs::exists(f / "real" / "dns.json")); }},
    {"PlainFile", "up",
     [](const fs::path& f) {
       std::ofstream(f / "file") << "x";
       return f / "file";
     },
     1, std::nullopt, kMessage + "%s is not a folder only this user can use\n"},
    {"StaleTemporaryFileIsReplaced", "up", withFile("dns.json.tmp", "{\"half"), 0, kEmpty, ""},
    {"TemporaryLinkIsNotFollowed", "up",
     [](const fs::path& f) {
       std::ofstream(f / "target") << "keep";
       // Both names lead to the same target. Opening either one through its link would overwrite
       // "keep", so the hook has to replace the links themselves.
       fs::create_symlink(f / "target", f / "dns.json.tmp");
       fs::create_symlink(f / "target", f / "dns.json");
       return f;
     },
     0, kEmpty, "",
     [](const fs::path& f) {
       EXPECT_EQ(readFile(f / "target"), "keep");
       // The file's content was compared already; this makes sure that the name no longer is a
       // link.
       EXPECT_FALSE(fs::is_symlink(f / "dns.json"));
     }},
    {"EarlierFileIsReplaced", "up", withFile("dns.json", "old\n"), 0, kEmpty, ""},
    {"FileCannotBeReplaced",
     "up",
     [](const fs::path& f) {
       // A file cannot take the place of a directory, so the last step fails after the text has
       // been made. That is why the message about the left-out domain comes first, and why the
       // temporary file must still be cleaned away.
       fs::create_directories(f / "dns.json" / "inside");
       return f;
     },
     1,
     std::nullopt,
     leftOutDomain("dns_search_domain_1") + kMessage + "could not write dns.json: Is a directory\n",
     [](const fs::path& f) { EXPECT_TRUE(fs::is_directory(f / "dns.json" / "inside")); },
     {"dns_search_domain_1=$(id)"}},
    // Nothing is checked, so nothing is left out, before the temporary file exists.
    {"StaleTemporaryCannotBeRemoved",
     "up",
     [](const fs::path& f) {
       // The folder inside keeps this directory from being removed even as an empty one. The
       // failure comes before any value is looked at, so the bad domain below gets no message,
       // unlike in the case above.
       fs::create_directories(f / "dns.json.tmp" / "inside");
       return f;
     },
     1,
     std::nullopt,
     kMessage + "could not write dns.json: Is a directory\n",
     [](const fs::path& f) {
       EXPECT_TRUE(fs::is_directory(f / "dns.json.tmp" / "inside"));
       // The test ends by expecting no dns.json.tmp, which the hook could not remove here, so the
       // case takes it away itself.
       fs::remove_all(f / "dns.json.tmp");
     },
     {"dns_search_domain_1=$(id)"}},
    {"DownRemovesTheFile", "down", withFile("dns.json", kEmpty), 0, std::nullopt, ""},
    {"DownWithoutAFile", "dns-down", [](const fs::path& f) { return f; }, 0, std::nullopt, ""},
    {"DownCannotRemove", "down",
     [](const fs::path& f) {
       // Even an empty directory must stay and be reported: going down removes a file, not a
       // folder. The expected file is none because a directory does not count as one.
       fs::create_directory(f / "dns.json");
       return f;
     },
     1, std::nullopt, kMessage + "could not remove dns.json: Is a directory\n"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class DnsHookFolderTest : public testing::TestWithParam<FolderCase> {};

TEST_P(DnsHookFolderTest, UsesOnlyAFolderOfItsOwn) {
  const auto& c = GetParam();
  TempDir base{"tovik-ovpn-dns"};
  // From here on there are two paths: the hook and its messages use folder, while check and the
  // last expectation use base.
  fs::path folder = c.prepare(base.path());
  HookEnvironment environment{std::string("script_type=") + c.scriptType, "dev=tun0"};
  environment.insert(environment.end(), c.variables.begin(), c.variables.end());
  auto run = runHook(folder, environment);
  std::string errors = c.errors;
  // Works on a copy, as the table is constant, and fills in one "%s" only, which is enough for
  // messages that name the folder once.
  if (auto at = errors.find("%s"); at != std::string::npos) errors.replace(at, 2, folder.string());
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.errors, errors);
  EXPECT_EQ(run.file, c.file);
  // Must stay before the next expectation, because one case removes its dns.json.tmp here.
  if (c.check) c.check(base.path());
  EXPECT_FALSE(fs::exists(base.path() / "dns.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Folders, DnsHookFolderTest, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Can share its name with the parameterised suite, whose tests are registered under the "Folders/"
// prefix.
TEST(DnsHookFolderTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  TempDir folder{"tovik-ovpn-dns"};
  // Changes the owner and leaves the mode alone, so ownership is the only ground for refusal. Root
  // could write into this folder all the same, so status 1 shows that the hook checked the owner
  // and did not merely fail to write.
  ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
  auto run = runHook(folder.path(), up({}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, kMessage + folder.path().string() + " is not a folder only this user can use\n");
  EXPECT_EQ(run.file, std::nullopt);
}

struct ValueCase {
  const char* text;
  bool valid;
  // Compared only when valid is true.
  const char* normalised;
};

TEST(DnsHookValueTest, AddressesComeOutInTheirStandardForm) {
  // Letters come out in lower case and the longest run of zeros as "::". The mapped address keeps
  // its dotted end, while the 45-character text, 30 characters of groups and colons plus 15 of
  // dotted digits, comes out with its last 32 bits as ffff:ffff. Spaces, prefix lengths and
  // brackets are refused, not trimmed.
  const ValueCase cases[] = {
      {"192.0.2.1", true, "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1"},
      // 45 characters, the longest text an address can have.
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"192.0.2.1 ", false, ""},
      {"", false, ""},
      {"::1/128", false, ""},
      {"[::1]", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(tovik_dns_address(c.text, out), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(out, c.normalised) << c.text;
    }
  }
  std::string out;
  // The length of 10 takes in the NUL and the "x" after the 8 characters of 10.0.0.1. A check that
  // stopped at the NUL, as C string functions do, would accept this text.
  EXPECT_FALSE(tovik_dns_address(std::string_view("10.0.0.1\0x", 10), out)) << "an embedded NUL";
}

TEST(DnsHookValueTest, PortsAreOneTo65535InPlainDigits) {
  // 65535 and 65536 stand on either side of the upper limit, and 100000 adds a sixth digit. "0053"
  // is refused although its number is in range, because a leading zero is not plain form.
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"1", 1u},
      {"53", 53u},
      {"65535", 65535u},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"100000", std::nullopt},
      {"+53", std::nullopt},
      {"53 ", std::nullopt},
      {"", std::nullopt},
      {"0053", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    unsigned port = 0;
    bool valid = tovik_dns_port(text, port);
    // Turns the result into an optional, so that the port is compared only after a successful
    // check and nothing is expected of its value after a refusal.
    EXPECT_EQ(valid ? std::optional<unsigned>(port) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace tovik
