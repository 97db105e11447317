// The provider table, the ".env" overlay, where the file is looked for, and the lines printed
// while reading the environment (names only, never values).
#include "crm/providers.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kiv::crm {
namespace {

namespace fs = std::filesystem;

// A value that must never show up in any printed line or error text.
constexpr const char* kSecret = "s3cr3t-value";

CrmEnvironment make_env(std::map<std::string, std::string> vars = {}) {
  return CrmEnvironment(Env(std::move(vars)));
}

// Written for the user alone, whatever the umask: the search upwards passes over a ".env" that
// other accounts could write to.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs `body` and answers what it printed on standard error.
template <class F>
std::string stderr_of(F&& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

TEST(CrmProvidersTest, TableHoldsTheFourProvidersInOrder) {
  struct Row {
    const char* name;
    const char* base_url;  // "token:<key>" or "env:<name>"
    const char* prefix;
    const char* contact_path;
  };
  const std::vector<Row> expected = {
      {"SALESFORCE", "token:instance_url", "SF", "/services/data/v61.0/sobjects/Contact"},
      {"HUBSPOT", "env:HS_API_BASE_URL", "HS", "/crm/v3/objects/contacts"},
      {"ZOHO", "env:ZOHO_API_BASE_URL", "ZOHO", "/crm/v2/Contacts"},
      {"DYNAMICS", "env:DYN_API_BASE_URL", "DYN", "/api/data/v9.2/contacts"},
  };
  const auto table = crm_provider_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const std::string prefix = expected[i].prefix;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.name, expected[i].name);
    const std::string source = std::holds_alternative<TokenField>(row.base_url_source)
                                   ? "token:" + std::get<TokenField>(row.base_url_source).key
                                   : "env:" + std::get<EnvVar>(row.base_url_source).name;
    EXPECT_EQ(source, expected[i].base_url);
    EXPECT_EQ(row.client_id_env, prefix + "_CLIENT_ID");
    EXPECT_EQ(row.scopes_env, prefix + "_SCOPES");
    EXPECT_EQ(row.auth_url_env, prefix + "_AUTH_URL");
    EXPECT_EQ(row.token_url_env, prefix + "_TOKEN_URL");
    EXPECT_EQ(row.contact_path, expected[i].contact_path);
    EXPECT_EQ(env_var_prefix(row.scopes_env), prefix);

    auto found = find_crm_provider(row.name);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->contact_path, row.contact_path);
  }
}

TEST(CrmProvidersTest, LookupTakesOnlyTheExactName) {
  for (const std::string name : {"salesforce", "Salesforce", " SALESFORCE", "SALESFORCE ", "SF",
                                 "HubSpot", "", "DYNAMICS\n"}) {
    auto found = find_crm_provider(name);
    ASSERT_FALSE(found.ok()) << "'" << name << "'";
    EXPECT_EQ(found.error(), "Unknown provider");
  }
}

TEST(CrmProvidersTest, PrefixComesFromTheScopesVariableName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SF_SCOPES", "SF"},       {"HS_X", "HS"},
      {"ZOHO_SCOPES", "ZOHO"},   {"DYN_", "DYN"},
      {"SF", "UNKNOWN"},         {"S", "UNKNOWN"},
      {"", "UNKNOWN"},           {"SFX_SCOPES", "UNKNOWN"},
      {"sf_scopes", "UNKNOWN"},  {"ZOHO", "UNKNOWN"},
      {"XSF_SCOPES", "UNKNOWN"},
  };
  for (const auto& [name, prefix] : cases) EXPECT_EQ(env_var_prefix(name), prefix) << name;
}

TEST(CrmProvidersTest, LoopbackPortParsesStrictlyAndFallsBackTo5000) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"8080", 8080},       {"+8080", 8080}, {"65535", 65535},
      {"080", 80},          {"0", 0},        {"00000000000000000000080", 80},
      {std::nullopt, 5000}, {"", 5000},      {"+", 5000},
      {"-", 5000},          {"-1", 5000},    {" 8080", 5000},
      {"8080 ", 5000},      {"80 80", 5000}, {"80a", 5000},
      {"65536", 5000},      {"++80", 5000},  {"99999999999999999999", 5000},
      {"\xd9\xa3", 5000},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [value, port] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["LOOPBACK_PORT"] = *value;
    EXPECT_EQ(loopback_port(make_env(vars)), port) << value.value_or("(unset)");
  }
  // A value that is not valid UTF-8 counts as missing.
  EXPECT_EQ(loopback_port(make_env({{"LOOPBACK_PORT", "80\xff"}})), 5000);
}

TEST(CrmProvidersTest, RedirectUriIsTakenUnchangedOrBuiltFromThePort) {
  EXPECT_EQ(crm_redirect_uri(make_env(), 5000), "http://localhost:5000/oauth/callback");
  EXPECT_EQ(crm_redirect_uri(make_env(), 0), "http://localhost:0/oauth/callback");
  // The given URI's port is not compared with the listener's.
  EXPECT_EQ(crm_redirect_uri(make_env({{"REDIRECT_URI", " http://127.0.0.1:9/x "}}), 5000),
            " http://127.0.0.1:9/x ");
  EXPECT_EQ(crm_redirect_uri(make_env({{"REDIRECT_URI", ""}}), 5000), "");
}

TEST(CrmProvidersTest, ProviderVariablesAreReadInOrderAndReportTheFirstMissing) {
  const auto hubspot = *find_crm_provider("HUBSPOT");
  const auto salesforce = *find_crm_provider("SALESFORCE");
  struct Case {
    std::map<std::string, std::string> vars;
    const CrmProvider* provider;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, &salesforce, "Set SF_SCOPES in .env"},
      {{{"SF_AUTH_URL", "a"}, {"SF_TOKEN_URL", "t"}}, &salesforce, "Set SF_SCOPES in .env"},
      {{{"SF_SCOPES", "s"}}, &salesforce, "Set SF_AUTH_URL in .env"},
      {{{"SF_SCOPES", "s"}, {"SF_AUTH_URL", "a"}}, &salesforce, "Set SF_TOKEN_URL in .env"},
      {{{"SF_SCOPES", "s\xff"}, {"SF_AUTH_URL", "a"}, {"SF_TOKEN_URL", "t"}},
       &salesforce,
       "Set SF_SCOPES in .env"},
      // Another provider's variables do not stand in.
      {{{"SF_SCOPES", "s"}, {"SF_AUTH_URL", "a"}, {"SF_TOKEN_URL", "t"}},
       &hubspot,
       "Set HS_SCOPES in .env"},
      {{{"HS_SCOPES", "s"}, {"HS_AUTH_URL", "a"}, {"HS_TOKEN_URL", "\xc0"}},
       &hubspot,
       "Set HS_TOKEN_URL in .env"},
  };
  for (const auto& c : cases) {
    const auto env = make_env(c.vars);
    std::optional<Result<ProviderEnv>> read;
    stderr_of([&] { read.emplace(read_provider_env(env, *c.provider)); });
    ASSERT_FALSE(read->ok()) << c.error;
    EXPECT_EQ(read->error(), c.error);
  }

  // Values are handed on unchanged: nothing trimmed, an empty scopes text is present.
  const auto env = make_env({{"ZOHO_SCOPES", ""},
                             {"ZOHO_AUTH_URL", " https://auth.invalid/a "},
                             {"ZOHO_TOKEN_URL", "https://auth.invalid/t?x=1"}});
  std::optional<Result<ProviderEnv>> read;
  stderr_of([&] { read.emplace(read_provider_env(env, *find_crm_provider("ZOHO"))); });
  ASSERT_TRUE(read->ok()) << read->error();
  EXPECT_EQ((*read)->scopes, "");
  EXPECT_EQ((*read)->auth_url, " https://auth.invalid/a ");
  EXPECT_EQ((*read)->token_url, "https://auth.invalid/t?x=1");

  EXPECT_EQ(missing_base_url_error("HS_API_BASE_URL", "HUBSPOT"),
            "Set HS_API_BASE_URL in .env for HUBSPOT");
}

TEST(CrmProvidersTest, ProviderVariableLinesNameVariablesButNeverValues) {
  const auto provider = *find_crm_provider("SALESFORCE");
  const auto found = make_env({{"SF_SCOPES", kSecret},
                               {"SF_AUTH_URL", kSecret},
                               {"SF_TOKEN_URL", kSecret},
                               {"HS_SCOPES", kSecret}});
  std::optional<Result<ProviderEnv>> read;
  const std::string ok_lines = stderr_of([&] { read.emplace(read_provider_env(found, provider)); });
  ASSERT_TRUE(read->ok());
  EXPECT_EQ(ok_lines,
            "Looking for environment variable: SF_SCOPES\n"
            "Available env vars containing 'SF': SF_AUTH_URL, SF_SCOPES, SF_TOKEN_URL\n"
            "✅ Successfully found SF_SCOPES\n"
            "Found scopes: SF_SCOPES\n");

  const auto missing = make_env({{"SF_SCOPES_OLD", kSecret}, {"DYN_SCOPES", kSecret}});
  const std::string missing_lines =
      stderr_of([&] { read.emplace(read_provider_env(missing, provider)); });
  EXPECT_EQ(missing_lines,
            "Looking for environment variable: SF_SCOPES\n"
            "Available env vars containing 'SF': SF_SCOPES_OLD\n"
            "❌ Failed to find SF_SCOPES: environment variable not found\n"
            "Failed to find environment variable: SF_SCOPES\n"
            "Available env vars containing 'SF': SF_SCOPES_OLD\n");

  const auto not_unicode = make_env({{"SF_SCOPES", std::string(kSecret) + "\xff"}});
  const std::string reason_lines =
      stderr_of([&] { read.emplace(read_provider_env(not_unicode, provider)); });
  EXPECT_NE(reason_lines.find("❌ Failed to find SF_SCOPES: environment variable was not valid "
                              "unicode\n"),
            std::string::npos);
  for (const auto& text : {ok_lines, missing_lines, reason_lines}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST(CrmProvidersTest, ReportListsSalesforceNamesAndTheScopesStateWithoutValues) {
  const auto with_scopes = make_env({{"PATH", "/bin"},
                                     {"SF_SCOPES", kSecret},
                                     {"MY_SALESFORCE_KEY", kSecret},
                                     {"XSFX", kSecret},
                                     {"sf_lower", kSecret}});
  const std::string available = stderr_of([&] { report_crm_environment(with_scopes); });
  EXPECT_EQ(available,
            "Current environment variables after .env loading attempts:\n"
            "  MY_SALESFORCE_KEY\n"
            "  SF_SCOPES\n"
            "  XSFX\n"
            "=== DIRECT SF_SCOPES DEBUG ===\n"
            "✅ SF_SCOPES is available\n"
            "=== END SF_SCOPES DEBUG ===\n");

  // Set but empty still counts as available.
  const std::string empty = stderr_of([] {
    report_crm_environment(make_env({{"SF_SCOPES", ""}}));
  });
  EXPECT_NE(empty.find("✅ SF_SCOPES is available\n"), std::string::npos);

  const std::string unset = stderr_of([] { report_crm_environment(make_env()); });
  EXPECT_EQ(unset,
            "Current environment variables after .env loading attempts:\n"
            "=== DIRECT SF_SCOPES DEBUG ===\n"
            "❌ SF_SCOPES is NOT available: environment variable not found\n"
            "=== END SF_SCOPES DEBUG ===\n");

  // An odd name is printed repaired, escaped and on one line; an invalid value is neither printed
  // nor taken as present.
  const auto odd = make_env({{"SF_SCOPES", std::string(kSecret) + "\xfe"}, {"SF\nX\xff", "v"}});
  const std::string odd_lines = stderr_of([&] { report_crm_environment(odd); });
  EXPECT_EQ(odd_lines,
            "Current environment variables after .env loading attempts:\n"
            "  SF\\nX\xEF\xBF\xBD\n"
            "  SF_SCOPES\n"
            "=== DIRECT SF_SCOPES DEBUG ===\n"
            "❌ SF_SCOPES is NOT available: environment variable was not valid unicode\n"
            "=== END SF_SCOPES DEBUG ===\n");
  EXPECT_EQ(available.find(kSecret), std::string::npos);
  EXPECT_EQ(odd_lines.find(kSecret), std::string::npos);
}

TEST(CrmEnvironmentTest, OverlayAddsOnlyNamesThatAreNotSet) {
  auto env = make_env({{"SF_SCOPES", "from-process"}, {"BROKEN", "bad\xff"}});
  ASSERT_TRUE(env.load_text("SF_SCOPES=from-file\nNEW=first\nNEW=second\nBROKEN=fixed\n").ok());
  EXPECT_EQ(env.get("SF_SCOPES"), "from-process");
  EXPECT_EQ(env.get("NEW"), "first");
  // A process value that is not valid UTF-8 counts as unset, so the file's value stands in.
  EXPECT_EQ(env.get("BROKEN"), "fixed");
  EXPECT_EQ(env.get("ABSENT"), std::nullopt);

  // A second load (the next sign-in) adds new names and changes none.
  ASSERT_TRUE(env.load_text("NEW=third\nLATER=added").ok());
  EXPECT_EQ(env.get("NEW"), "first");
  EXPECT_EQ(env.get("LATER"), "added");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"BROKEN", "fixed"}, {"SF_SCOPES", "from-process"}, {"NEW", "first"}, {"LATER", "added"}};
  EXPECT_EQ(env.all(), expected);
  const std::vector<std::pair<std::string, std::string>> with_n = {{"BROKEN", "fixed"},
                                                                   {"NEW", "first"}};
  EXPECT_EQ(env_key_contains_prefix(env, "N"), with_n);
  EXPECT_TRUE(env_key_contains_prefix(env, "new").empty());
}

TEST(CrmEnvironmentTest, LoadingWhileOtherThreadsReadIsSafe) {
  // The sign-in loads on a worker thread while other commands may read the same environment.
  auto env = make_env({{"SF_SCOPES", "s"}});
  constexpr int kNames = 200;
  std::thread loader([&] {
    for (int i = 0; i < kNames; ++i) {
      ASSERT_TRUE(env.load_text("V" + std::to_string(i) + "=" + std::to_string(i)).ok());
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kNames; ++i) {
      EXPECT_EQ(env.get("SF_SCOPES"), "s");
      const auto seen = env.get("V" + std::to_string(i));
      if (seen) {
        EXPECT_EQ(*seen, std::to_string(i));
      }
      EXPECT_GE(env.all().size(), 1u);
      (void)loopback_port(env);
    }
  });
  loader.join();
  reader.join();
  EXPECT_EQ(env.all().size(), static_cast<std::size_t>(kNames) + 1);
}

// A large file loads in one pass: every name is looked up in an index, not compared with every
// earlier one. The rules stay those of a small file: the first value of a name wins within the
// file and across loads, a valid process value wins over both, and the names keep the order of
// their first appearance.
TEST(CrmEnvironmentTest, ALargeFileKeepsFirstValuesAndTheirOrder) {
  constexpr int kNames = 104'000;
  constexpr int kRepeatEvery = 100;  // these names come back later in the file with other values
  constexpr int kSampleEvery = 500;
  std::string text;
  for (int i = 0; i < kNames; ++i)
    text += "K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  for (int i = 0; i < kNames; i += kRepeatEvery) {
    text += "K" + std::to_string(i) + "=later" + std::to_string(i) + "\n";
  }
  // K5 is set in the process; K7 is set too, but not to valid UTF-8, so the file's value counts.
  auto env = make_env({{"K5", "process"}, {"K7", "bad\xff"}});
  ASSERT_TRUE(env.load_text(text).ok());
  ASSERT_TRUE(env.load_text("K100=again\nNEW=added\n").ok());

  std::vector<std::pair<std::string, std::string>> expected = {{"K5", "process"}, {"K7", "v7"}};
  for (int i = 0; i < kNames; ++i) {
    if (i == 5 || i == 7) continue;
    expected.emplace_back("K" + std::to_string(i), "v" + std::to_string(i));
  }
  expected.emplace_back("NEW", "added");
  EXPECT_EQ(env.all(), expected);
  for (int i = 0; i < kNames; i += kSampleEvery) {
    const std::string name = "K" + std::to_string(i);
    EXPECT_EQ(env.get(name), i == 5 ? "process" : "v" + std::to_string(i)) << name;
  }
  EXPECT_EQ(env.get("K7"), "v7");
  EXPECT_EQ(env.get("K100"), "v100");
  EXPECT_EQ(env.get("NEW"), "added");
  EXPECT_EQ(env.get("K" + std::to_string(kNames)), std::nullopt);
  EXPECT_EQ(env_key_contains_prefix(env, "NEW").size(), 1u);
}

TEST(CrmEnvironmentTest, FileSyntax) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"\n# comment\n   \n  # indented comment\nA=1", {{"A", "1"}}},
      {"export A=1\nexport\tB=2\nexportC=3", {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
      {"A = spaced \t\nB=", {{"A", "spaced"}, {"B", ""}}},
      {"A=x # comment\nB=a#b\nC=#kept\nD= # only a comment",
       {{"A", "x"}, {"B", "a#b"}, {"C", "#kept"}, {"D", ""}}},
      {"A=\"quoted # not a comment\" # comment\nB='single \\n $X'\nC=\"\"",
       {{"A", "quoted # not a comment"}, {"B", "single \\n $X"}, {"C", ""}}},
      {R"(A="line\nbreak \"q\" back\\slash \x")", {{"A", "line\nbreak \"q\" back\\slash \\x"}}},
      {"\xEF\xBB\xBFSF_SCOPES=api refresh_token", {{"SF_SCOPES", "api refresh_token"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=caf\xC3\xA9", {{"A", "caf\xC3\xA9"}}},
      {"_A1=x", {{"_A1", "x"}}},
  };
  for (const auto& c : cases) {
    auto env = make_env();
    const Status loaded = env.load_text(c.text);
    EXPECT_TRUE(loaded.ok()) << c.text << ": " << loaded.error();
    EXPECT_EQ(env.all(), c.expected) << c.text;
  }
}

TEST(CrmEnvironmentTest, ALineThatDoesNotParseStopsLoadingAndNamesOnlyItsNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A=1\n" + std::string(kSecret) + "\nB=2", "line 2 does not parse: expected NAME=VALUE"},
      {"A=1\n\n1X=" + std::string(kSecret),
       "line 3 does not parse: the name must be letters, digits and underscores"},
      {"A=1\nMY KEY=" + std::string(kSecret),
       "line 2 does not parse: the name must be letters, digits and underscores"},
      {"A=1\nK=\"" + std::string(kSecret),
       "line 2 does not parse: the quoted value has no closing quote"},
      {"A=1\nK='" + std::string(kSecret) + "'x",
       "line 2 does not parse: unexpected text after the closing quote"},
      {"A=1\nK=" + std::string(kSecret) + "\xff",
       "line 2 does not parse: the value is not valid UTF-8"},
      {"A=1\r\nK=\"a\\\nb\"", "line 2 does not parse: the quoted value has no closing quote"},
      {"A=1\nK=" + std::string(kSecret, 3) + std::string(1, '\0'),
       "line 2 does not parse: the value holds a NUL character"},
  };
  for (const auto& [text, error] : cases) {
    auto env = make_env();
    const Status loaded = env.load_text(text);
    ASSERT_FALSE(loaded.ok()) << error;
    EXPECT_EQ(loaded.error(), error);
    EXPECT_EQ(loaded.error().find(kSecret), std::string::npos);
    // What came before the faulty line stays; nothing after it is taken.
    EXPECT_EQ(env.get("A"), "1") << error;
    EXPECT_EQ(env.get("B"), std::nullopt) << error;
    EXPECT_EQ(env.get("K"), std::nullopt) << error;
  }
}

// A fake installation: `root`/bin as the executable's folder, `root`/config as the settings
// folder, `root`/work/deep as the working folder.
class EnvFileTest : public ::testing::Test {
 protected:
  fs::path exe() const { return m_dir.path() / "bin"; }
  fs::path config() const { return m_dir.path() / "config"; }
  fs::path work() const { return m_dir.path() / "work" / "deep"; }

  void SetUp() override {
    fs::create_directories(exe());
    fs::create_directories(config());
    fs::create_directories(work());
  }

  // Loads with the fake folders and answers the printed lines.
  std::string load(CrmEnvironment& env, Status* status = nullptr) {
    return stderr_of([&] {
      Status s = load_env_file(env, Result<fs::path>(exe()), config(), work());
      if (status) *status = std::move(s);
    });
  }

  // One case of the search upwards: `name`/.env is the user's own and always loads
  // ("FROM=above"); `name`/folder/.env, which the case puts in place, is found first from the
  // working folder `name`/folder/work. Answers `name`/folder.
  fs::path search_case(const std::string& name) const {
    const fs::path base = m_dir.path() / name;
    fs::create_directories(base / "folder" / "work");
    write_text(base / ".env", "FROM=above");
    return base / "folder";
  }

  // Searches from `folder`/work: `folder`/.env is loaded ("FROM=folder"), or, when `refused`
  // names a reason, passed over with it for the one above.
  void expect_search_outcome(const fs::path& folder, const char* refused) {
    auto env = make_env();
    const std::string lines =
        stderr_of([&] { ASSERT_TRUE(load_env_file(env, exe(), config(), folder / "work").ok()); });
    if (refused) {
      EXPECT_EQ(env.get("FROM"), "above");
      EXPECT_NE(
          lines.find("❌ Passed over .env at: " + (folder / ".env").string() + " - " + refused +
                     "\n"
                     "✅ Loaded .env by the fallback search from: " +
                     (folder.parent_path() / ".env").string() + "\n"),
          std::string::npos)
          << lines;
    } else {
      EXPECT_EQ(env.get("FROM"), "folder");
      EXPECT_EQ(lines.find("Passed over"), std::string::npos) << lines;
    }
  }

  testing::TempDir m_dir;
};

TEST_F(EnvFileTest, BuildTreeTakesResourcesBeforeTheExecutableFolder) {
  write_text(exe() / "resources" / ".env", "FROM=resources\nSF_SCOPES=" + std::string(kSecret));
  write_text(exe() / ".env", "FROM=exe\nONLY_EXE=1");
  write_text(config() / ".env", "FROM=config");
  auto env = make_env();
  Status status;
  const std::string lines = load(env, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(env.get("FROM"), "resources");
  EXPECT_EQ(env.get("ONLY_EXE"), std::nullopt);
  EXPECT_EQ(lines,
            "Attempting to load .env file...\n"
            "Current directory: " +
                work().string() +
                "\n"
                "Looking for .env file at: " +
                (exe() / "resources" / ".env").string() +
                "\n"
                "✅ Successfully loaded .env from: " +
                (exe() / "resources" / ".env").string() + "\n");
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
}

TEST_F(EnvFileTest, BuildTreeWithoutResourcesEnvUsesTheExecutableFolderNeverTheSettings) {
  fs::create_directories(exe() / "resources");
  write_text(exe() / ".env", "FROM=exe");
  write_text(config() / ".env", "FROM=config");
  auto env = make_env();
  const std::string lines = load(env);
  EXPECT_EQ(env.get("FROM"), "exe");
  EXPECT_NE(lines.find("✅ Successfully loaded .env from: " + (exe() / ".env").string() + "\n"),
            std::string::npos);
}

TEST_F(EnvFileTest, InstalledProgramTakesTheSettingsFolderFirst) {
  write_text(config() / ".env", "FROM=config");
  write_text(exe() / ".env", "FROM=exe\nONLY_EXE=1");
  auto env = make_env();
  const std::string lines = load(env);
  EXPECT_EQ(env.get("FROM"), "config");
  EXPECT_EQ(env.get("ONLY_EXE"), std::nullopt);
  EXPECT_NE(lines.find("Looking for .env file at: " + (config() / ".env").string() + "\n"),
            std::string::npos);

  // Without one in the settings folder, the file beside the executable is taken.
  fs::remove(config() / ".env");
  auto second = make_env();
  load(second);
  EXPECT_EQ(second.get("FROM"), "exe");

  // Without a settings folder at all, likewise.
  auto third = make_env();
  stderr_of([&] { ASSERT_TRUE(load_env_file(third, exe(), std::nullopt, work()).ok()); });
  EXPECT_EQ(third.get("FROM"), "exe");
}

TEST_F(EnvFileTest, AFileThatDoesNotLoadFallsBackToTheSearchUpwards) {
  write_text(exe() / "resources" / ".env", "GOOD=1\nthis line holds " + std::string(kSecret));
  write_text(exe() / ".env", "FROM=exe");
  // The search starts in the working folder and passes over a folder named ".env".
  fs::create_directories(work() / ".env");
  write_text(m_dir.path() / "work" / ".env", "FROM=work");
  auto env = make_env();
  Status status;
  const std::string lines = load(env, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(env.get("GOOD"), "1");  // set before the faulty line, and kept
  EXPECT_EQ(env.get("FROM"), "work");
  const fs::path resources_env = exe() / "resources" / ".env";
  EXPECT_EQ(lines,
            "Attempting to load .env file...\n"
            "Current directory: " +
                work().string() +
                "\n"
                "Looking for .env file at: " +
                resources_env.string() +
                "\n"
                "❌ Failed to load .env from: " +
                resources_env.string() +
                " - line 2 does not parse: expected NAME=VALUE\n"
                "✅ Loaded .env by the fallback search from: " +
                (m_dir.path() / "work" / ".env").string() + "\n");
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
}

// The search upwards passes through folders that other accounts may share: a ".env" there is
// loaded only when it is the user's own and no other account could have written it or put it in
// place. One passed over is named with its reason, and the search goes on above it.
TEST_F(EnvFileTest, TheSearchUpwardsTakesOnlyAFileOfTheUsersOwn) {
  constexpr uid_t kOtherAccount = 65534;
  const bool root = ::geteuid() == 0;
  enum class Kind { kFile, kLink, kFifo };
  // Whose the candidate and its folder are: both the user's, or one of them another account's.
  enum class Owner { kUser, kOtherFile, kOtherFolder };
  struct Case {
    const char* what;
    Kind kind;
    Owner owner;
    mode_t file_mode;
    mode_t folder_mode;
    const char* refused;  // the reason it is passed over; nullptr: it is loaded
  };
  const std::vector<Case> cases = {
      {"private", Kind::kFile, Owner::kUser, 0600, 0755, nullptr},
      {"readable by all", Kind::kFile, Owner::kUser, 0644, 0755, nullptr},
      {"in a shared folder with the sticky bit", Kind::kFile, Owner::kUser, 0600, 01777, nullptr},
      {"writable by others", Kind::kFile, Owner::kUser, 0602, 0755,
       "other accounts can write to it"},
      {"in a folder others can write to", Kind::kFile, Owner::kUser, 0600, 0777,
       "other accounts can write to its folder"},
      {"another account's", Kind::kFile, Owner::kOtherFile, 0644, 0755,
       "it belongs to another account"},
      {"another account's in a sticky folder", Kind::kFile, Owner::kOtherFile, 0600, 01777,
       "it belongs to another account"},
      // Its owner may replace the user's file at any time, sticky bit or not.
      {"in a folder of another account", Kind::kFile, Owner::kOtherFolder, 0600, 0755,
       "its folder belongs to another account"},
      {"in a sticky shared folder of another account", Kind::kFile, Owner::kOtherFolder, 0600,
       01777, "its folder belongs to another account"},
      {"a link to a file of the user's", Kind::kLink, Owner::kUser, 0600, 0755,
       "it is a symbolic link"},
      {"a FIFO", Kind::kFifo, Owner::kUser, 0600, 0755, "it is not a regular file"},
  };
  int index = 0;
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != Owner::kUser && !root) {
      ++skipped;
      continue;
    }
    const fs::path folder = search_case("case" + std::to_string(index++));
    const fs::path candidate = folder / ".env";
    switch (c.kind) {
      case Kind::kFile:
        write_text(candidate, "FROM=folder");
        break;
      case Kind::kLink:
        write_text(folder.parent_path() / "elsewhere.env", "FROM=folder");
        fs::create_symlink(folder.parent_path() / "elsewhere.env", candidate);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(candidate.c_str(), c.file_mode), 0);
        break;
    }
    if (c.kind == Kind::kFile) {
      ASSERT_EQ(::chmod(candidate.c_str(), c.file_mode), 0);
    }
    if (c.owner == Owner::kOtherFile) {
      ASSERT_EQ(::chown(candidate.c_str(), kOtherAccount, kOtherAccount), 0);
    }
    if (c.owner == Owner::kOtherFolder) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    expect_search_outcome(folder, c.refused);
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped
                 << " cases need a file or folder of another account, which only root can make";
  }
}

// Every file the first look may take (beside the executable, in "resources", in the settings
// folder of an installed program) is held to the rules of the search upwards: one passed over is
// named with its reason, and the search upwards takes over as when the file does not load.
TEST_F(EnvFileTest, TheFirstCandidateIsTakenOnlyUnderTheSameRules) {
  constexpr uid_t kOtherAccount = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool installed;   // no "resources" beside the executable
    const char* dir;  // where the candidate lies, below the case's folder
    std::function<void(const fs::path& file)> spoil;
    const char* reason;
    bool needs_root;
  };
  const auto mode = [](mode_t m) {
    return [m](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), m), 0); };
  };
  const auto other_owner = [](const fs::path& file) {
    ASSERT_EQ(::chown(file.c_str(), kOtherAccount, kOtherAccount), 0);
  };
  const std::vector<Case> cases = {
      {"in resources, writable by others", false, "bin/resources", mode(0666),
       "other accounts can write to it", false},
      {"in resources, another account's", false, "bin/resources", other_owner,
       "it belongs to another account", true},
      {"in resources, a link to a file of the user's", false, "bin/resources",
       [](const fs::path& file) {
         fs::rename(file, file.parent_path() / "real.env");
         fs::create_symlink(file.parent_path() / "real.env", file);
       },
       "it is a symbolic link", false},
      {"in a resources folder others can write to", false, "bin/resources",
       [](const fs::path& file) { ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0); },
       "other accounts can write to its folder", false},
      {"beside the executable, writable by others", true, "bin", mode(0622),
       "other accounts can write to it", false},
      {"in the settings folder, writable by others", true, "config", mode(0606),
       "other accounts can write to it", false},
      {"in the settings folder, another account's", true, "config", other_owner,
       "it belongs to another account", true},
      {"in the settings folder, a FIFO", true, "config",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "it is not a regular file", false},
  };
  int index = 0;
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) {
      ++skipped;
      continue;
    }
    const fs::path base = m_dir.path() / ("first" + std::to_string(index++));
    fs::create_directories(base / "bin");
    if (!c.installed) fs::create_directories(base / "bin" / "resources");
    fs::create_directories(base / "config");
    const fs::path candidate = base / c.dir / ".env";
    write_text(candidate, "FROM=candidate");
    write_text(base / "work" / ".env", "FROM=work");
    c.spoil(candidate);

    auto env = make_env();
    const std::string lines = stderr_of([&] {
      ASSERT_TRUE(load_env_file(env, base / "bin", base / "config", base / "work").ok());
    });
    EXPECT_EQ(env.get("FROM"), "work");
    EXPECT_NE(lines.find("Looking for .env file at: " + candidate.string() +
                         "\n"
                         "❌ Passed over .env at: " +
                         candidate.string() + " - " + c.reason +
                         "\n"
                         "✅ Loaded .env by the fallback search from: " +
                         (base / "work" / ".env").string() + "\n"),
              std::string::npos)
        << lines;
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " cases need a file of another account, which only root can make";
  }
}

// The primary group of an account other than root and this process's user, or nothing when this
// machine has none.
std::optional<gid_t> primary_group_of_another_account() {
  std::optional<gid_t> found;
  ::setpwent();
  while (const struct passwd* account = ::getpwent()) {
    if (account->pw_uid != 0 && account->pw_uid != ::geteuid() && account->pw_gid != 0) {
      found = account->pw_gid;
      break;
    }
  }
  ::endpwent();
  return found;
}

// Write permission through a group counts as other accounts' write when another account is in
// that group, on the file and on its folder alike; a group that no other account is in is the
// user's alone and changes nothing.
TEST_F(EnvFileTest, GroupWriteCountsAsOthersWriteUnlessNoOtherAccountIsInTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  enum class Group { kAsCreated, kMember, kPrimary, kPrivate };
  const std::map<Group, std::optional<gid_t>> groups = {
      {Group::kMember, testing::group_with_another_member()},
      {Group::kPrimary, primary_group_of_another_account()},
      {Group::kPrivate, testing::group_of_nobody_else()},
  };
  struct Case {
    const char* what;
    mode_t file_mode;
    Group file_group;
    mode_t folder_mode;
    Group folder_group;
    const char* refused;  // nullptr: it is loaded
  };
  const char* kFileWritable = "other accounts can write to it";
  const char* kFolderWritable = "other accounts can write to its folder";
  const std::vector<Case> cases = {
      {"file writable by a group with another member", 0660, Group::kMember, 0755,
       Group::kAsCreated, kFileWritable},
      {"file writable by another account's primary group", 0620, Group::kPrimary, 0755,
       Group::kAsCreated, kFileWritable},
      {"file writable by a group of nobody else", 0660, Group::kPrivate, 0755, Group::kAsCreated,
       nullptr},
      {"file only readable by a shared group", 0640, Group::kMember, 0755, Group::kAsCreated,
       nullptr},
      {"folder writable by a group with another member", 0600, Group::kAsCreated, 0775,
       Group::kMember, kFolderWritable},
      {"folder writable by another account's primary group", 0600, Group::kAsCreated, 0770,
       Group::kPrimary, kFolderWritable},
      {"folder writable by a group of nobody else", 0600, Group::kAsCreated, 0770, Group::kPrivate,
       nullptr},
      {"sticky folder writable by a shared group, the user's own file", 0600, Group::kAsCreated,
       01770, Group::kPrimary, nullptr},
  };
  int index = 0;
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto gid_of = [&](Group group) -> std::optional<gid_t> {
      if (group == Group::kAsCreated) return static_cast<gid_t>(-1);  // chown leaves it
      return groups.at(group);
    };
    const auto file_gid = gid_of(c.file_group);
    const auto folder_gid = gid_of(c.folder_group);
    if (!file_gid || !folder_gid) {
      ++skipped;
      continue;
    }
    const fs::path folder = search_case("group" + std::to_string(index++));
    const fs::path candidate = folder / ".env";
    write_text(candidate, "FROM=folder");
    // The modes come after the groups: a change of group may clear mode bits.
    ASSERT_EQ(::chown(candidate.c_str(), static_cast<uid_t>(-1), *file_gid), 0);
    ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), *folder_gid), 0);
    ASSERT_EQ(::chmod(candidate.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    expect_search_outcome(folder, c.refused);
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " cases need a kind of group this machine does not have";
  }
}

// Folder names are outside text: one holding a line feed, a carriage return and a terminal
// escape code is shown escaped, so every path stays within its own line.
TEST_F(EnvFileTest, PathsWithControlCharactersStayOnTheirLines) {
  const fs::path odd = m_dir.path() / "odd\n\x1b[31m\rname";
  const std::string shown = m_dir.path().string() + "/odd\\n\\u{1b}[31m\\rname";
  fs::create_directories(odd / "work");
  fs::create_directories(odd / "bin");
  write_text(m_dir.path() / ".env", "FROM=above");
  write_text(m_dir.path() / "elsewhere.env", "FROM=odd");
  fs::create_symlink(m_dir.path() / "elsewhere.env", odd / ".env");

  auto env = make_env();
  const std::string lines = stderr_of([&] {
    ASSERT_TRUE(load_env_file(env, Result<fs::path>(odd / "bin"), config(), odd / "work").ok());
  });
  EXPECT_EQ(env.get("FROM"), "above");
  EXPECT_EQ(lines.find_first_of("\r\x1b"), std::string::npos) << lines;
  EXPECT_EQ(lines,
            "Attempting to load .env file...\n"
            "Current directory: " +
                shown +
                "/work\n"
                "Looking for .env file at: " +
                shown +
                "/bin/.env\n"
                "❌ Failed to load .env from: " +
                shown +
                "/bin/.env - No such file or directory (os error 2)\n"
                "❌ Passed over .env at: " +
                shown +
                "/.env - it is a symbolic link\n"
                "✅ Loaded .env by the fallback search from: " +
                (m_dir.path() / ".env").string() + "\n");
}

TEST_F(EnvFileTest, AFolderNamedEnvIsTheCandidateAndFailsToLoad) {
  fs::create_directories(exe() / "resources" / ".env");
  write_text(exe() / ".env", "FROM=exe");
  write_text(work() / ".env", "FROM=work\nBROKEN LINE");
  auto env = make_env();
  const std::string lines = load(env);
  EXPECT_EQ(env.get("FROM"), "work");
  EXPECT_NE(lines.find("❌ Failed to load .env from: " + (exe() / "resources" / ".env").string() +
                       " - not a regular file\n"),
            std::string::npos);
  EXPECT_NE(lines.find("❌ Loading .env by the fallback search failed: line 2 does not parse: "
                       "expected NAME=VALUE\n"),
            std::string::npos);
}

TEST_F(EnvFileTest, NothingFoundAnywhereIsNoError) {
  for (fs::path dir = work(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".env", ec) && !fs::is_directory(dir / ".env", ec)) {
      GTEST_SKIP() << "a .env above the temporary folder: " << (dir / ".env");
    }
    if (dir == dir.parent_path()) break;
  }
  auto env = make_env({{"KEEP", "1"}});
  Status status;
  const std::string lines = load(env, &status);
  EXPECT_TRUE(status.ok());
  EXPECT_NE(lines.find("❌ Failed to load .env from: " + (exe() / ".env").string() +
                       " - No such file or directory (os error 2)\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("❌ Loading .env by the fallback search failed: no .env file in the "
                       "working folder or any folder above it\n"),
            std::string::npos);
  EXPECT_EQ(env.all().size(), 1u);
}

TEST_F(EnvFileTest, AnUnknownExecutableFolderFailsBeforeLookingAnywhere) {
  write_text(work() / ".env", "FROM=work");
  auto env = make_env();
  Status status;
  const std::string lines = stderr_of([&] {
    status = load_env_file(env, Err("No such file or directory (os error 2)"), config(), work());
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "Failed to determine .env path: No such file or directory (os error 2)");
  EXPECT_EQ(lines, "Attempting to load .env file...\nCurrent directory: " + work().string() + "\n");
  EXPECT_EQ(env.get("FROM"), std::nullopt);
}

}  // namespace
}  // namespace kiv::crm
