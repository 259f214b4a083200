/*
 * Runs small registry scripts through ApplyRegistryScript and ParseRegistryScript and then reads
 * back what the registry holds. Each fixture puts a file-backed registry into a temporary folder
 * and makes it the registry of the current environment, so the helpers that seed and read keys
 * reach the same store as the code under test. A test registers or unregisters a script, often
 * with foreign data seeded around it, and compares what is left. A registry that fails on chosen
 * names shows which error comes back and how far the work went. Two parameterized suites cover the
 * texts a script produces and the scripts refused as a whole.
 */
#include "host/registrar.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/testing/temp_folder.h"
#include "tests/host/case_label.h"
#include "tests/host/registry_view.h"

namespace zep::host {
namespace {

using testing::PrintTo;

using platform::kHkeyClassesRoot;
using platform::kHkeyLocalMachine;
using testing::KeyExists;
using testing::SetTextValue;
using testing::TextValue;

// Holds a blank, a quote, braces and a percent sign, which all have a meaning in the script
// syntax. If the substituted path were parsed again as script, these characters would break it.
constexpr const char* kModule = "/opt/x-y/it's {odd} 100%/zeptngagent";

class RegistrarTest : public ::testing::Test {
 protected:
  // MODULE is the only variable bound here, so a script that names another one, such as %APPID%
  // below, is refused.
  platform::Win32Error Apply(const std::string& script, bool do_register) {
    return ApplyRegistryScript(script, {{"MODULE", kModule}}, do_register);
  }

  // The order of these members matters: the registry file lies in the folder, and the environment
  // points to the registry. Destruction runs the other way, so the environment goes first and the
  // folder last.
  platform::testing::TempFolder folder_;
  platform::portable::FileRegistry registry_{folder_.File("registry.reg")};
  // The lambda runs at once, while the fixture is being built. It may take the address of
  // registry_ because that member is already constructed.
  platform::ScopedEnv env_{[this] {
    platform::Env env;
    env.registry = &registry_;
    return env;
  }()};
};

// AppID carries NoRemove and the two keys below it do not, so unregistering has both kinds to deal
// with. Of those two, the first has a default text and the second only a named value.
constexpr const char* kAppScript = R"(
HKCR
{
	NoRemove AppID
	{
		'{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}' = s 'ZEPTNGAgent'
		'ZEPTNGAgent.EXE'
		{
			val AppID = s '{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}'
		}
	}
}
)";

TEST_F(RegistrarTest, RegistersKeysDefaultAndNamedValues) {
  ASSERT_EQ(Apply(kAppScript, true), platform::kErrorSuccess);
  // The empty value name asks for the key's default value.
  EXPECT_EQ(TextValue(kHkeyClassesRoot, "AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}", ""),
            "ZEPTNGAgent");
  EXPECT_EQ(TextValue(kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE", "AppID"),
            "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}");
  // A key without "=" gets no default value.
  EXPECT_EQ(TextValue(kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE", ""), std::nullopt);
  // Counts the keys left open by the script's run and by the reading helpers together; one missing
  // CloseKey would show here.
  EXPECT_EQ(registry_.open_handles(), 0u);
}

TEST_F(RegistrarTest, UnregisteringRemovesNamedKeysWithEverythingBelowButKeepsNoRemoveKeys) {
  // Sits beside the script's own keys under AppID, so it survives only if the removal takes keys
  // by name and leaves the rest of AppID alone.
  SetTextValue(kHkeyClassesRoot, "AppID\\{OTHER}", "", "someone else's");
  ASSERT_EQ(Apply(kAppScript, true), platform::kErrorSuccess);
  // What others add under our keys goes with them.
  SetTextValue(kHkeyClassesRoot, "AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}", "LocalService",
               "ZEPTNGAgent");
  // Two levels below a key of the script, so a removal that cleared only the direct children would
  // leave something behind.
  SetTextValue(kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE\\Deep\\Deeper", "x", "1");

  ASSERT_EQ(Apply(kAppScript, false), platform::kErrorSuccess);
  EXPECT_FALSE(KeyExists(kHkeyClassesRoot, "AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}"));
  EXPECT_FALSE(KeyExists(kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE"));
  EXPECT_TRUE(KeyExists(kHkeyClassesRoot, "AppID"));
  EXPECT_EQ(TextValue(kHkeyClassesRoot, "AppID\\{OTHER}", ""), "someone else's");
  EXPECT_EQ(registry_.open_handles(), 0u);
}

// The file registry with faults by name: a value that cannot be written, a key that
// cannot be deleted, each with an error of its own.
class FaultyRegistry : public platform::portable::FileRegistry {
 public:
  using FileRegistry::FileRegistry;
  // The name must not be null, since the lookup builds a std::string from it. A listed name
  // answers its error before the base class is reached, so nothing is stored for it.
  platform::Win32Error SetValue(platform::RegKey key, const char* name, std::uint32_t type,
                                const std::uint8_t* data, std::uint32_t size) override {
    if (const auto it = set_failures.find(name); it != set_failures.end()) return it->second;
    return FileRegistry::SetValue(key, name, type, data, size);
  }
  // Matches the name just as the caller passes it: an entry "First" takes effect when the key is
  // deleted by that name from its open parent, not by a path such as "Root\\First".
  platform::Win32Error DeleteKey(platform::RegKey parent, const char* subkey) override {
    if (const auto it = delete_failures.find(subkey); it != delete_failures.end())
      return it->second;
    return FileRegistry::DeleteKey(parent, subkey);
  }
  // Tests fill both maps after construction, and erasing an entry makes that name work again.
  std::map<std::string, platform::Win32Error> set_failures;
  std::map<std::string, platform::Win32Error> delete_failures;
};

// First and Second are siblings under a NoRemove key, each with one value. Their order in the
// script decides which of two planned failures comes first.
constexpr const char* kTwoKeyScript = R"(
HKCR
{
	NoRemove Root
	{
		First
		{
			val A = s 'a'
		}
		Second
		{
			val B = s 'b'
		}
	}
}
)";

// Same set-up as RegistrarTest, but registry_ has the derived type so that the tests can reach its
// failure maps.
class RegistrarFaultTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder folder_;
  FaultyRegistry registry_{folder_.File("registry.reg")};
  platform::ScopedEnv env_{[this] {
    platform::Env env;
    env.registry = &registry_;
    return env;
  }()};
};

TEST_F(RegistrarFaultTest, RegistrationStopsAtTheFirstFailureAndAnswersIt) {
  // Two different errors tell which write was answered: A belongs to First and is reached first,
  // so access denied must come back and Second must not even be created.
  registry_.set_failures["A"] = platform::kErrorAccessDenied;
  registry_.set_failures["B"] = platform::kErrorRegistryIoFailed;
  EXPECT_EQ(ApplyRegistryScript(kTwoKeyScript, {}, true), platform::kErrorAccessDenied);
  EXPECT_FALSE(KeyExists(kHkeyClassesRoot, "Root\\Second"));
  // Stopping halfway must still close the keys opened on the way down.
  EXPECT_EQ(registry_.open_handles(), 0u);
}

TEST_F(RegistrarFaultTest, RemovalGoesOnPastFailuresAndAnswersTheFirst) {
  ASSERT_EQ(ApplyRegistryScript(kTwoKeyScript, {}, true), platform::kErrorSuccess);
  // Both deletions fail, each with its own error, and only the first error is returned.
  registry_.delete_failures["First"] = platform::kErrorAccessDenied;
  registry_.delete_failures["Second"] = platform::kErrorRegistryIoFailed;
  EXPECT_EQ(ApplyRegistryScript(kTwoKeyScript, {}, false), platform::kErrorAccessDenied);
  registry_.delete_failures.erase("First");
  // Each key was tried: the second answers its own error once the first goes.
  EXPECT_EQ(ApplyRegistryScript(kTwoKeyScript, {}, false), platform::kErrorRegistryIoFailed);
  // First is gone although the call answered an error: a failed removal can still have removed
  // part of the keys.
  EXPECT_FALSE(KeyExists(kHkeyClassesRoot, "Root\\First"));
  EXPECT_EQ(registry_.open_handles(), 0u);
}

TEST_F(RegistrarTest, UnregisteringWhatWasNeverRegisteredSucceedsAndCreatesNothing) {
  // A key that is not there counts as removed. AppID must not appear either, so the walk down to
  // the NoRemove key may not create it.
  EXPECT_EQ(Apply(kAppScript, false), platform::kErrorSuccess);
  EXPECT_FALSE(KeyExists(kHkeyClassesRoot, "AppID"));
}

TEST_F(RegistrarTest, ForceRemoveClearsTheKeyBeforeRegisteringAndPlainKeysKeepWhatTheyHold) {
  const char* script = R"(
HKLM
{
	ForceRemove Forced = s 'new'
	{
		val Kept = s 'script'
	}
	Plain = s 'new'
	{
		val Kept = s 'script'
	}
})";
  // Both keys start with the same old default, stale value and child, so any difference at the end
  // comes from the ForceRemove mark alone.
  for (const char* key : {"Forced", "Plain"}) {
    SetTextValue(kHkeyLocalMachine, key, "", "old");
    SetTextValue(kHkeyLocalMachine, key, "Stale", "old");
    SetTextValue(kHkeyLocalMachine, std::string(key) + "\\Child", "", "old");
  }
  ASSERT_EQ(Apply(script, true), platform::kErrorSuccess);

  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Forced", ""), "new");
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Forced", "Kept"), "script");
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Forced", "Stale"), std::nullopt);
  EXPECT_FALSE(KeyExists(kHkeyLocalMachine, "Forced\\Child"));

  // Without the mark the script overwrites what it names, and the rest of the key stays.
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Plain", ""), "new");
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Plain", "Stale"), "old");
  EXPECT_TRUE(KeyExists(kHkeyLocalMachine, "Plain\\Child"));
}

TEST_F(RegistrarTest, NoRemoveKeyLosesOnlyItsNamedValuesAndRemovableSubKeys) {
  const char* script = R"(
HKLM
{
	NoRemove Shared = s 'default'
	{
		val Ours = s 'ours'
		Mine
	}
})";
  ASSERT_EQ(Apply(script, true), platform::kErrorSuccess);
  // Added after the registration, as another program would do it, under the key that must be kept.
  SetTextValue(kHkeyLocalMachine, "Shared", "Theirs", "theirs");
  SetTextValue(kHkeyLocalMachine, "Shared\\Their Key", "", "theirs");
  ASSERT_EQ(Apply(script, false), platform::kErrorSuccess);
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Shared", "Ours"), std::nullopt);
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Shared", "Theirs"), "theirs");
  // The default text stays although the script wrote it: on a NoRemove key only the values given
  // with "val" are taken back.
  EXPECT_EQ(TextValue(kHkeyLocalMachine, "Shared", ""), "default");
  EXPECT_FALSE(KeyExists(kHkeyLocalMachine, "Shared\\Mine"));
  EXPECT_TRUE(KeyExists(kHkeyLocalMachine, "Shared\\Their Key"));
}

// Names and texts as they reach the registry.
struct TextCase {
  const char* label;
  const char* script;
  const char* key;
  // Empty for the key's default value.
  const char* value_name;
  std::string expected;
};

class RegistrarTextTest : public RegistrarTest, public ::testing::WithParamInterface<TextCase> {};

// Goes the whole way from parsing and substitution to the stored value, read back from the
// registry.
TEST_P(RegistrarTextTest, WritesTheTextTheScriptMeans) {
  const TextCase& c = GetParam();
  ASSERT_EQ(Apply(c.script, true), platform::kErrorSuccess);
  EXPECT_EQ(TextValue(kHkeyLocalMachine, c.key, c.value_name), c.expected);
}

// A doubled mark stands for a single one: 'It''s' gives It's and '100%%' gives 100%.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistrarTextTest,
    ::testing::Values(
        TextCase{"QuotedNameWithBlanksAndQuote",
                 "HKLM { 'Tavix Tools' { val 'It''s' = s 'a''b' } }", "Tavix Tools", "It's", "a'b"},
        // The module path is taken literally: its quote, braces and % change nothing.
        TextCase{"ModuleVariable", "HKLM { Server = s '\"%MODULE%\" -Service' }", "Server", "",
                 std::string("\"") + kModule + "\" -Service"},
        TextCase{"ModuleInBareWord", "HKLM { Server { val Path = s %MODULE% } }", "Server", "Path",
                 kModule},
        TextCase{"PercentEscape", "HKLM { Rate = s '100%%' }", "Rate", "", "100%"},
        TextCase{"KeywordsInAnyCase", "hklm { noremove Soft { VAL v = S 'x' } }", "Soft", "v", "x"},
        TextCase{"LongRootName", "HKEY_LOCAL_MACHINE { Long = s 'y' }", "Long", "", "y"},
        TextCase{"NestedKeys", "HKLM { A { B { C { val Leaf = s 'z' } } } }", "A\\B\\C", "Leaf",
                 "z"},
        TextCase{"EmptyText", "HKLM { Empty = s '' }", "Empty", "", ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

// Scripts that must be refused whole: nothing of them may reach the registry.
struct BadScript {
  const char* label;
  // A std::string, because two of the scripts contain a NUL byte, where a plain C string would
  // end.
  std::string script;
};

class RegistrarRefusalTest : public RegistrarTest,
                             public ::testing::WithParamInterface<BadScript> {};

TEST_P(RegistrarRefusalTest, RefusesTheScriptAndWritesNothing) {
  std::string error;
  // Parsed directly first, because the error text is available only here; Apply answers with a
  // code alone.
  EXPECT_FALSE(ParseRegistryScript(GetParam().script, {{"MODULE", kModule}}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Apply(GetParam().script, true), platform::kErrorInvalidParameter);
  // Each script names Written before its fault, so a registrar that wrote while it parsed would
  // leave this key behind.
  EXPECT_FALSE(KeyExists(kHkeyLocalMachine, "Written"));
}

// The scripts with a NUL are built with their byte counts, 20 and 26, without the literal's
// terminator. Without a count the first would end after its 16 bytes "HKLM { Written a" and would
// test only a missing brace.
INSTANTIATE_TEST_SUITE_P(
    Faults, RegistrarRefusalTest,
    ::testing::Values(BadScript{"UnterminatedQuote", "HKLM { Written = s 'x } "},
                      BadScript{"UnknownRoot", "HKLM { Written } HKXX { Other }"},
                      BadScript{"MissingClosingBrace", "HKLM { Written { val a = s 'b' "},
                      BadScript{"BothRemovalMarks", "HKLM { Written NoRemove ForceRemove Both }"},
                      BadScript{"UnsupportedType", "HKLM { Written = d '1' }"},
                      BadScript{"UnknownVariable", "HKLM { Written = s '%APPID%' }"},
                      BadScript{"UnterminatedVariable", "HKLM { Written = s '%MODULE' }"},
                      BadScript{"ValueOutsideKey", "HKLM { Written val a = s 'b' }"},
                      BadScript{"MissingText", "HKLM { Written = s }"},
                      BadScript{"EmptyKeyName", "HKLM { Written '' }"},
                      // Would name HKLM itself, which the ForceRemove empties.
                      BadScript{"KeyNameOnlyABackslash", "HKLM { Written ForceRemove '\\' }"},
                      BadScript{"KeyNameWithAnEmptyPart", "HKLM { Written 'a\\\\b' }"},
                      BadScript{"KeyNameEndingInABackslash", "HKLM { Written 'a\\' }"},
                      // Would cut the name short: the values would land in the key above.
                      BadScript{"NulInABareName", std::string("HKLM { Written a\0b }", 20)},
                      BadScript{"NulInAQuotedText",
                                std::string("HKLM { Written = s 'a\0b' }", 26)}),
    [](const ::testing::TestParamInfo<BadScript>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zep::host
