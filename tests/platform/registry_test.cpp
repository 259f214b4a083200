/*
 * Checks a registry that lives in a text file in the export format of the Windows registry editor.
 * Most tests put a file in a temporary folder, work on it through FileRegistry handles, and then
 * look at the result through a second FileRegistry or as raw bytes, so that what reached the disk
 * is tested and not what one object remembers. Handles must be closed by whoever opened them, and
 * some tests end by counting those still open. Texts are handed out with one byte per character,
 * whatever the encoding of the file. The last two tests use the default environment's registry and
 * the text parser directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/registry_text.h"
#include "platform/portable/registry_tools.h"
#include "platform/testing/temp_folder.h"
#include "tests/platform/registry_helpers.h"

namespace zep::platform {
namespace {

using testing::Bytes;
using testing::Read;
using testing::ReadValue;
using testing::Text;

using portable::FileRegistry;
using testing::TempFolder;

constexpr char kScopeKey[] = "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";

// As the registry editor of Windows exports: UTF-16LE with a byte-order mark, CRLF.
const std::u16string kExported =
    uR"(Windows Registry Editor Version 5.00

; exported from TNGSRV01
[HKEY_LOCAL_MACHINE\SOFTWARE\ComputerAssociates\CA-Unicenter/TNG\WorldView\Services\ZepTngServ]
"SQLServer"="TNGREPO"
"Path"="C:\\Program Files\\TNG\\bin\\"
"Quoted"="say \"hi\""
"Port"=dword:0000001f
"Obsolete"="gone soon"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng]
@="Discovery scope"
"DiscoverAll"=dword:00000000
"Blob"=hex:00,01,02,fe,ff,10,20,30,40,50,60,70,80,90,a0,b0,c0,d0,e0,f0,00,01,02,\
  03,04,05
"Home"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\
  00,25,00,5c,00,7a,00,65,00,70,00,00,00
"Classes"=hex(7):57,00,6f,00,72,00,6b,00,73,00,74,00,61,00,74,00,69,00,6f,00,\
  6e,00,00,00,57,00,69,00,6e,00,64,00,6f,00,77,00,73,00,5f,00,4e,00,54,00,5f,\
  00,53,00,65,00,72,00,76,00,65,00,72,00,00,00,00,00
"Big"=hex(b):01,02,03,04,05,06,07,08
"Café"="crème"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng\FullDiscovery]
"1"="Workstation"
"2"="Windows_NT_Server"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng\PartialDiscovery]

[HKEY_LOCAL_MACHINE\SOFTWARE\Tavix\Old\Leftover]
"x"="y"

[-HKEY_LOCAL_MACHINE\SOFTWARE\Tavix\Old]

[HKEY_LOCAL_MACHINE\SOFTWARE\ComputerAssociates\CA-Unicenter/TNG\WorldView\Services\ZepTngServ]
"Obsolete"=-

[HKEY_CLASSES_ROOT\AppID\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}]
@="ZEPTNGAgent"
"LocalService"="ZEPTNGAgent"
"ServiceParameters"="-Service"
)";

// Writes the low byte of each unit first, after the mark FF FE. The letter é, U+00E9, becomes E9
// 00. Characters above U+FFFF need no special care, since the input already holds them as two
// units.
std::string Utf16File(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    // The length 2 is needed: built from the bare literal, the string would stop at the NUL and
    // lose the high byte of the carriage return, shifting the rest of the file by one byte.
    if (c == u'\n') bytes += std::string("\r\0", 2);
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Opens in binary mode so that line ends can be compared exactly. A missing file reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the former content. The stream is a temporary that is destroyed at the end of the
// statement, so the bytes are flushed and the file closed before the caller goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture for each test, so each has a folder of its own. No file exists
// at path() until a test writes one or a registry saves; until then a FileRegistry on that path
// acts as an empty registry.
class FileRegistryTest : public ::testing::Test {
 protected:
  std::string path() const { return folder_.File("registry.reg"); }
  // Opens (creating) a key for writing; fails the test on error.
  RegKey Create(FileRegistry& reg, RegKey root, const char* key) {
    // Stays 0 if the call fails without setting it, and 0 is not a valid handle, so later calls
    // that use it fail too. The caller closes the returned key.
    RegKey k = 0;
    EXPECT_EQ(reg.CreateKey(root, key, kKeyAllAccess, &k), kErrorSuccess) << key;
    return k;
  }
  // Stores the text with its terminator, so "TNGREPO" takes 8 bytes. The ASSERT leaves only this
  // helper when it fails; the calling test is marked as failed but carries on.
  void Set(FileRegistry& reg, RegKey key, const char* name, const std::string& text) {
    const Bytes data = Text(text);
    ASSERT_EQ(reg.SetValue(key, name, kRegSz, data.data(), static_cast<std::uint32_t>(data.size())),
              kErrorSuccess);
  }

  TempFolder folder_;
};

// A value as QueryValue should hand it out. A null name means the key's default value, which the
// file writes as @.
struct ExpectedValue {
  RegKey root;
  std::string key;
  const char* name;
  std::uint32_t type;
  Bytes data;
};

// The data is what a caller sees, not what the file holds. In the file "Home" is 34 bytes of
// UTF-16, 16 characters and a terminator at two bytes each; it is expected back as 17 bytes.
std::vector<ExpectedValue> ExportedValues() {
  const std::string serv =
      "SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\Services\\ZepTngServ";
  const std::string appid = "AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}";
  // A dword is expected with its low byte first, so 0000001f gives 1f 00 00 00. The list of
  // classes needs the explicit length 30 (11 + 1 + 17 + 1), or it would end at its first NUL; Text
  // then adds the second terminator that closes the list.
  return {
      {kHkeyLocalMachine, serv, "SQLServer", kRegSz, Text("TNGREPO")},
      {kHkeyLocalMachine, serv, "Path", kRegSz, Text("C:\\Program Files\\TNG\\bin\\")},
      {kHkeyLocalMachine, serv, "Quoted", kRegSz, Text("say \"hi\"")},
      {kHkeyLocalMachine, serv, "Port", kRegDword, {0x1f, 0, 0, 0}},
      {kHkeyLocalMachine, kScopeKey, nullptr, kRegSz, Text("Discovery scope")},
      {kHkeyLocalMachine, kScopeKey, "DiscoverAll", kRegDword, {0, 0, 0, 0}},
      {kHkeyLocalMachine, kScopeKey, "Blob", kRegBinary, {0x00, 0x01, 0x02, 0xfe, 0xff, 0x10, 0x20,
                                                          0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90,
                                                          0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x00,
                                                          0x01, 0x02, 0x03, 0x04, 0x05}},
      {kHkeyLocalMachine, kScopeKey, "Home", kRegExpandSz, Text("%SystemRoot%\\zep")},
      {kHkeyLocalMachine, kScopeKey, "Classes", kRegMultiSz,
       Text(std::string("Workstation\0Windows_NT_Server\0", 30))},
      {kHkeyLocalMachine, kScopeKey, "Big", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {kHkeyLocalMachine, kScopeKey, "Caf\xE9", kRegSz, Text("cr\xE8me")},
      {kHkeyLocalMachine, std::string(kScopeKey) + "\\FullDiscovery", "1", kRegSz,
       Text("Workstation")},
      {kHkeyLocalMachine, std::string(kScopeKey) + "\\FullDiscovery", "2", kRegSz,
       Text("Windows_NT_Server")},
      {kHkeyClassesRoot, appid, nullptr, kRegSz, Text("ZEPTNGAgent")},
      {kHkeyClassesRoot, appid, "LocalService", kRegSz, Text("ZEPTNGAgent")},
  };
}

// The exported file's values, the deletions it asked for, and its key without values.
void ExpectExportedValues(Registry& reg) {
  for (const ExpectedValue& v : ExportedValues()) {
    const Read r = ReadValue(reg, v.root, v.key, v.name);
    // The null name of a default value must be replaced before it is joined to the string, since
    // appending a null pointer is undefined.
    const std::string where = v.key + " : " + (v.name ? v.name : "@");
    // Leaves this helper at the first value that is missing, because type and data would then say
    // nothing useful.
    ASSERT_EQ(r.error, kErrorSuccess) << where;
    EXPECT_EQ(r.type, v.type) << where;
    EXPECT_EQ(r.data, v.data) << where;
  }
  const std::string serv =
      "SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\Services\\ZepTngServ";
  // The file first sets this value and removes it in a later section for the same key, so its
  // sections have to take effect from top to bottom.
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, serv, "Obsolete").error, kErrorFileNotFound);
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Tavix\\Old", "x").error,
            kErrorFileNotFound);
  // A section without values still creates its key, so opening it must succeed although there is
  // nothing to read.
  RegKey partial = 0;
  EXPECT_EQ(reg.OpenKey(kHkeyLocalMachine, (std::string(kScopeKey) + "\\PartialDiscovery").c_str(),
                        0, kKeyRead, &partial),
            kErrorSuccess);
  reg.CloseKey(partial);
}

TEST_F(FileRegistryTest, ReadsAFileExportedFromWindows) {
  WriteFile(path(), Utf16File(kExported));
  FileRegistry reg(path());
  ExpectExportedValues(reg);
  // ReadValue and the helper above close what they open, so a count other than 0 would mean that a
  // handle was left behind inside the registry.
  EXPECT_EQ(reg.open_handles(), 0u);
}

TEST_F(FileRegistryTest, WritesBackUnchangedInMeaning) {
  WriteFile(path(), Utf16File(kExported));
  {
    // The inner scope destroys this registry before the file is examined, so that the checks below
    // depend on the file alone.
    FileRegistry reg(path());
    // Any change writes the whole file back in our own format.
    RegKey k = Create(reg, kHkeyCurrentUser, "Software\\Zep");
    Set(reg, k, "Touched", "yes");
    reg.CloseKey(k);
  }
  const std::string written = ReadFile(path());
  // The input was UTF-16 with CRLF; the file written back starts directly with this line, without
  // a byte-order mark, and ends it with a bare newline.
  EXPECT_THAT(written, ::testing::StartsWith("Windows Registry Editor Version 5.00\n"));
  FileRegistry again(path());
  ExpectExportedValues(again);
  EXPECT_EQ(ReadValue(again, kHkeyCurrentUser, "Software\\Zep", "Touched").data, Text("yes"));

  // load -> save -> load gives the same tree.
  portable::RegistryTree first, second;
  ASSERT_TRUE(portable::ImportRegistryText(written, &first).whole());
  const std::string exported = portable::ExportRegistryText(first);
  ASSERT_TRUE(portable::ImportRegistryText(exported, &second).whole());
  // The trees are compared through their exported text. The next check ties this to FileRegistry:
  // the file it saved must be byte for byte what the exporter makes of the same tree.
  EXPECT_EQ(portable::ExportRegistryText(second), exported);
  EXPECT_EQ(exported, written);
}

// Under the REGEDIT4 header, hex(2) data has one byte per character: 13 bytes for 12 characters
// and the terminator, where a version 5.00 file would have 26. The number in hex(4) is the type
// itself, so those bytes come back as a dword.
TEST_F(FileRegistryTest, ReadsRegedit4WithAnsiTypedTexts) {
  WriteFile(path(),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zep]\r\n"
            "\"Home\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,00\r\n"
            "\"Name\"=\"Caf\xE9\"\r\n"
            "\"Raw\"=hex(4):2a,00,00,00\r\n");
  FileRegistry reg(path());
  Read home = ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Zep", "Home");
  EXPECT_EQ(home.type, kRegExpandSz);
  EXPECT_EQ(home.data, Text("%SystemRoot%"));
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Zep", "Name").data, Text("Caf\xE9"));
  Read raw = ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Zep", "Raw");
  EXPECT_EQ(raw.type, kRegDword);
  EXPECT_EQ(raw.data, (Bytes{0x2a, 0, 0, 0}));
}

// A quoted line implies a single line of text with one terminator, and a dword line implies four
// bytes. These cases break such assumptions, so type and bytes have to be kept some other way,
// with no terminator added or dropped.
TEST_F(FileRegistryTest, ValuesNoQuotedLineCanHoldSurviveTheRoundTrip) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"empty sz", kRegSz, {}},
      {"no terminator", kRegSz, {'a', 'b'}},
      {"line break", kRegSz, Text("two\nlines")},
      {"inner nul", kRegSz, {'a', 0, 'b', 0}},
      {"short dword", kRegDword, {1, 2}},
      {"none", kRegNone, {}},
      {"odd type", 0x1234, {9, 8, 7}},
      {"latin1", kRegSz, Text("\xC9t\xE9")},
      {"long", kRegBinary, Bytes(300, 0xAB)},
  };
  {
    FileRegistry reg(path());
    RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Odd");
    // For the cases without data the vector may give a null pointer, which goes in together with
    // the size 0.
    for (const Case& c : cases)
      ASSERT_EQ(
          reg.SetValue(k, c.name, c.type, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
          kErrorSuccess)
          << c.name;
    reg.CloseKey(k);
  }
  FileRegistry reg(path());
  for (const Case& c : cases) {
    const Read r = ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Odd", c.name);
    ASSERT_EQ(r.error, kErrorSuccess) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
  }
}

// The expected orders are not alphabetical, with or without regard to case, so sorting would show.
// The section for S comes after those of its sub-keys and must join the key they already created.
TEST_F(FileRegistryTest, EnumeratesInFileOrder) {
  WriteFile(path(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\S\\Zebra]\n[HKEY_LOCAL_MACHINE\\S\\apple]\n"
            "[HKEY_LOCAL_MACHINE\\S\\Mango]\n"
            "[HKEY_LOCAL_MACHINE\\S]\n\"z\"=\"1\"\n\"A\"=\"2\"\n\"m\"=\"3\"\n");
  FileRegistry reg(path());
  RegKey k = 0;
  ASSERT_EQ(reg.OpenKey(kHkeyLocalMachine, "S", 0, kKeyRead, &k), kErrorSuccess);
  std::vector<std::string> keys, values;
  char name[256];
  for (std::uint32_t i = 0;; ++i) {
    // Holds the buffer's size on the way in and the name's length, without terminator, on the way
    // out. It must be set again for each call, or a short name would leave too little room for a
    // longer one.
    std::uint32_t chars = sizeof name;
    const Win32Error e = reg.EnumKey(k, i, name, &chars);
    // The loop ends on any error, so an unexpected one cannot make it run forever; the check
    // inside then tells it apart from the normal end.
    if (e != kErrorSuccess) {
      EXPECT_EQ(e, kErrorNoMoreItems);
      break;
    }
    EXPECT_EQ(chars, std::strlen(name));
    keys.push_back(name);
  }
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t chars = sizeof name;
    std::uint8_t data[16];
    std::uint32_t size = sizeof data;
    std::uint32_t type = 0;
    const Win32Error e = reg.EnumValue(k, i, name, &chars, &type, data, &size);
    if (e != kErrorSuccess) {
      EXPECT_EQ(e, kErrorNoMoreItems);
      break;
    }
    EXPECT_EQ(type, kRegSz);
    // One digit and its terminator.
    EXPECT_EQ(size, 2u);
    values.push_back(name);
  }
  reg.CloseKey(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("Zebra", "apple", "Mango"));
  EXPECT_THAT(values, ::testing::ElementsAre("z", "A", "m"));
}

// The first spelling stays, for keys as for values; a later write under another spelling replaces
// just the data.
TEST_F(FileRegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Tavix\\CA-Tng");
  Set(reg, k, "DiscoverAll", "1");
  Set(reg, k, "DISCOVERALL", "2");  // the same value
  reg.CloseKey(k);
  RegKey again = Create(reg, kHkeyLocalMachine, "software\\TAVIX\\ca-tng");  // the same key
  reg.CloseKey(again);
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "Software\\tavix\\CA-TNG", "discoverall").data,
            Text("2"));
  // A new object has to take the names from the file, which shows that the spelling was saved as
  // well.
  FileRegistry fresh(path());
  RegKey s = 0;
  ASSERT_EQ(fresh.OpenKey(kHkeyLocalMachine, "SOFTWARE\\TAVIX", 0, kKeyRead, &s), kErrorSuccess);
  char name[64];
  std::uint32_t chars = sizeof name;
  ASSERT_EQ(fresh.EnumKey(s, 0, name, &chars), kErrorSuccess);
  EXPECT_STREQ(name, "CA-Tng");
  // Nothing at index 1 means that creating the key in lower case opened the existing one instead
  // of adding a twin.
  EXPECT_EQ(fresh.EnumKey(s, 1, name, &chars), kErrorNoMoreItems);
  fresh.CloseKey(s);
  ASSERT_EQ(fresh.OpenKey(kHkeyLocalMachine, "SOFTWARE\\Tavix\\CA-Tng", 0, kKeyRead, &s),
            kErrorSuccess);
  // The first EnumKey put a length of 6 here, too little for the 11 characters and the terminator
  // of the name read next.
  chars = sizeof name;
  // Type, data and size may be null when the name alone is wanted.
  ASSERT_EQ(fresh.EnumValue(s, 0, name, &chars, nullptr, nullptr, nullptr), kErrorSuccess);
  EXPECT_STREQ(name, "DiscoverAll");
  fresh.CloseKey(s);
}

// The sizes sit one below and exactly at the need. A buffer of 7 for 8 bytes gives kErrorMoreData,
// but size and type are filled in all the same, so a caller can learn the size and try again.
TEST_F(FileRegistryTest, BuffersTooSmallAnswerMoreDataWithTheSizeNeeded) {
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Sizes");
  Set(reg, k, "SQLServer", "TNGREPO");  // 8 bytes with terminator
  std::uint8_t data[8];
  std::uint32_t size = 7;
  std::uint32_t type = 0;
  EXPECT_EQ(reg.QueryValue(k, "SQLServer", &type, data, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, kRegSz);
  size = 8;
  EXPECT_EQ(reg.QueryValue(k, "SQLServer", nullptr, data, &size), kErrorSuccess);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "TNGREPO");
  // With a null data pointer this is a question about the size, answered with success and 8 rather
  // than kErrorMoreData, even though the size passed in is 0. ReadValue depends on this for its
  // first call.
  size = 0;
  EXPECT_EQ(reg.QueryValue(k, "SQLServer", nullptr, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, 8u);

  // Enumeration: the name buffer counts characters with the terminator.
  char name[16];
  // Nine is refused because the terminator needs a tenth place. On success the count that comes
  // back is 9 again, without the terminator.
  std::uint32_t chars = 9;  // "SQLServer" has 9 characters
  size = sizeof data;
  EXPECT_EQ(reg.EnumValue(k, 0, name, &chars, nullptr, data, &size), kErrorMoreData);
  // Now the name fits and the data is one byte short, which gives the same code; the size needed
  // is reported here too.
  chars = 10;
  size = 7;
  EXPECT_EQ(reg.EnumValue(k, 0, name, &chars, nullptr, data, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  chars = 10;
  size = 8;
  EXPECT_EQ(reg.EnumValue(k, 0, name, &chars, nullptr, data, &size), kErrorSuccess);
  EXPECT_EQ(chars, 9u);
  EXPECT_STREQ(name, "SQLServer");
  EXPECT_EQ(reg.EnumValue(k, 1, name, &chars, nullptr, data, &size), kErrorNoMoreItems);

  // The name has 16 characters and would need 17 places, so the full buffer of 16 is still one too
  // small.
  RegKey sub = Create(reg, k, "Sixteen_chars_xx");
  reg.CloseKey(sub);
  chars = 16;
  EXPECT_EQ(reg.EnumKey(k, 0, name, &chars), kErrorMoreData);
  reg.CloseKey(k);
}

TEST_F(FileRegistryTest, ResultCodesOfTheFailures) {
  FileRegistry reg(path());
  RegKey parent = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Codes");
  // One call creates both levels, the missing key in between included.
  RegKey child = Create(reg, parent, "Child\\Grandchild");
  Set(reg, child, "v", "1");
  RegKey read_only = 0;
  ASSERT_EQ(reg.OpenKey(kHkeyLocalMachine, "SOFTWARE\\Codes", 0, kKeyRead, &read_only),
            kErrorSuccess);
  RegKey out = 0;
  const Bytes one = Text("1");
  struct Case {
    const char* what;
    Win32Error got;
    Win32Error want;
  };
  // The calls run in the order listed while the array is being filled, and the codes are compared
  // only afterwards. That works because these calls are meant to change nothing, which the read
  // after the loop confirms for the grandchild's value.
  const Case cases[] = {
      {"open missing key", reg.OpenKey(parent, "Nope", 0, kKeyRead, &out), kErrorFileNotFound},
      {"query missing value", reg.QueryValue(parent, "nope", nullptr, nullptr, nullptr),
       kErrorFileNotFound},
      {"query missing default", reg.QueryValue(parent, nullptr, nullptr, nullptr, nullptr),
       kErrorFileNotFound},
      {"delete missing value", reg.DeleteValue(parent, "nope"), kErrorFileNotFound},
      {"delete missing key", reg.DeleteKey(parent, "Nope"), kErrorFileNotFound},
      {"delete key with sub-keys", reg.DeleteKey(parent, "Child"), kErrorAccessDenied},
      {"set through read-only key", reg.SetValue(read_only, "v", kRegSz, one.data(), 2),
       kErrorAccessDenied},
      {"create through read-only key", reg.CreateKey(read_only, "New", kKeyAllAccess, &out),
       kErrorAccessDenied},
      {"query bad handle", reg.QueryValue(0x12345, "v", nullptr, nullptr, nullptr),
       kErrorInvalidHandle},
      {"open under bad handle", reg.OpenKey(0, "x", 0, kKeyRead, &out), kErrorInvalidHandle},
      {"remote machine", reg.ConnectRegistry("\\\\other", kHkeyLocalMachine, &out),
       kErrorBadNetPath},
      {"enum past the end", reg.EnumKey(child, 0, nullptr, nullptr), kErrorNoMoreItems},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Codes\\Child\\Grandchild", "v").data,
            Text("1"));

  // A key deleted while open, then its handle closed twice.
  EXPECT_EQ(reg.DeleteKey(parent, "Child\\Grandchild"), kErrorSuccess);
  // The handle outlives its key. Using it now gives a code of its own, different from that of an
  // unknown handle, and it still has to be closed once; the second close finds it gone.
  EXPECT_EQ(reg.QueryValue(child, "v", nullptr, nullptr, nullptr), kErrorKeyDeleted);
  EXPECT_EQ(reg.CloseKey(child), kErrorSuccess);
  EXPECT_EQ(reg.CloseKey(child), kErrorInvalidHandle);
  // Closing a predefined root is accepted although no test call opened it.
  EXPECT_EQ(reg.CloseKey(kHkeyLocalMachine), kErrorSuccess);
  // The same deletion was denied above while the key had a sub-key; now that the sub-key is gone
  // it succeeds.
  EXPECT_EQ(reg.DeleteKey(parent, "Child"), kErrorSuccess);
  reg.CloseKey(read_only);
  reg.CloseKey(parent);
  EXPECT_EQ(reg.open_handles(), 0u);
}

// A null machine name means this machine. The handle returned serves like the predefined root but
// has to be closed, and a key made through it is found under the predefined root.
TEST_F(FileRegistryTest, ConnectGivesTheLocalRoot) {
  FileRegistry reg(path());
  RegKey root = 0;
  ASSERT_EQ(reg.ConnectRegistry(nullptr, kHkeyLocalMachine, &root), kErrorSuccess);
  RegKey k = Create(reg, root, "SOFTWARE\\Via");
  reg.CloseKey(k);
  EXPECT_EQ(reg.CloseKey(root), kErrorSuccess);
  RegKey direct = 0;
  EXPECT_EQ(reg.OpenKey(kHkeyLocalMachine, "software\\via", 0, kKeyRead, &direct), kErrorSuccess);
  reg.CloseKey(direct);
}

// Two objects on one file stand in for two programs. A change must start from what the file holds
// now, not from what the object read earlier, or it would undo the other's work.
TEST_F(FileRegistryTest, SeesChangesOfOtherWritersOfTheFile) {
  FileRegistry program(path());
  FileRegistry script(path());
  RegKey k = Create(program, kHkeyLocalMachine, "SOFTWARE\\Shared");
  Set(program, k, "a", "from program");
  EXPECT_EQ(ReadValue(script, kHkeyLocalMachine, "SOFTWARE\\Shared", "a").data,
            Text("from program"));
  RegKey s = Create(script, kHkeyLocalMachine, "SOFTWARE\\Shared");
  Set(script, s, "b", "from script");
  script.CloseKey(s);
  // The program's change after the script's must not lose the script's value.
  Set(program, k, "c", "later");
  program.CloseKey(k);
  FileRegistry reader(path());
  EXPECT_EQ(ReadValue(reader, kHkeyLocalMachine, "SOFTWARE\\Shared", "b").data,
            Text("from script"));
  EXPECT_EQ(ReadValue(reader, kHkeyLocalMachine, "SOFTWARE\\Shared", "c").data, Text("later"));

  // An administrator edits the file by hand.
  WriteFile(path(),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared]\n"
            "\"a\"=\"edited\"\n");
  EXPECT_EQ(ReadValue(program, kHkeyLocalMachine, "SOFTWARE\\Shared", "a").data, Text("edited"));
  // The edited file has no such value, and it is gone for the running program as well: the file
  // replaces what was in memory and is not merged with it.
  EXPECT_EQ(ReadValue(program, kHkeyLocalMachine, "SOFTWARE\\Shared", "b").error,
            kErrorFileNotFound);
}

// The mode is changed between two saves. If a save puts a new file in place of the old one, the
// mode has to be carried over, or 0640 would fall back to a default.
TEST_F(FileRegistryTest, WritesAtomicallyAndKeepsTheFileMode) {
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Atomic");
  Set(reg, k, "a", "1");
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  Set(reg, k, "b", "2");
  reg.CloseKey(k);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    names.push_back(entry.path().filename().string());
  // Beside the registry file only its lock file may remain; a leftover temporary file would show
  // up as a third name.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("registry.reg", "registry.reg.lock"));
}

// Without a known header line nothing in the file is taken as registry data, so even the
// well-formed section for X cannot be opened. This is stricter than for a file with a good header
// and a bad line further down, which can still be read.
TEST_F(FileRegistryTest, AFileItCannotReadIsNeverOverwritten) {
  const std::string garbage = "this is not a registry file\n[HKEY_LOCAL_MACHINE\\X]\n";
  WriteFile(path(), garbage);
  FileRegistry reg(path());
  RegKey k = 0;
  EXPECT_EQ(reg.CreateKey(kHkeyLocalMachine, "SOFTWARE\\X", kKeyAllAccess, &k), kErrorBadDb);
  EXPECT_EQ(reg.OpenKey(kHkeyLocalMachine, "X", 0, kKeyRead, &k), kErrorBadDb);
  EXPECT_EQ(ReadFile(path()), garbage);
  // Once mended, it is read again.
  WriteFile(path(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"ok\"\n");
  // The same object recovers by itself once the file on disk has changed.
  EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "X", "v").data, Text("ok"));
}

// The folder for the file does not exist, so saving fails. The key must then be missing in memory
// as well, or callers would see a change that was never stored.
TEST_F(FileRegistryTest, AFailedWriteIsReportedAndNotKept) {
  const std::string missing_folder = folder_.File("no/such/registry.reg");
  FileRegistry reg(missing_folder);
  RegKey k = 0;
  EXPECT_EQ(reg.CreateKey(kHkeyLocalMachine, "SOFTWARE\\Lost", kKeyAllAccess, &k),
            kErrorRegistryIoFailed);
  EXPECT_EQ(reg.OpenKey(kHkeyLocalMachine, "SOFTWARE\\Lost", 0, kKeyRead, &k), kErrorFileNotFound);
}

// A key that does not exist and a key without sub-keys both give an empty list. A key name has at
// most 255 characters, so with its terminator it fits the buffer.
std::vector<std::string> SubKeyNames(Registry& reg, RegKey root, const std::string& key) {
  std::vector<std::string> names;
  RegKey k = 0;
  if (reg.OpenKey(root, key.c_str(), 0, kKeyRead, &k) != kErrorSuccess) return names;
  char name[256];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t chars = sizeof name;
    if (reg.EnumKey(k, i, name, &chars) != kErrorSuccess) break;
    names.emplace_back(name, chars);
  }
  reg.CloseKey(k);
  return names;
}

// Stops at the first error of whatever kind, so a value name of 512 or more characters would end
// the list early. The names are built from the returned length.
std::vector<std::string> ValueNames(Registry& reg, RegKey root, const std::string& key) {
  std::vector<std::string> names;
  RegKey k = 0;
  if (reg.OpenKey(root, key.c_str(), 0, kKeyRead, &k) != kErrorSuccess) return names;
  char name[512];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t chars = sizeof name;
    if (reg.EnumValue(k, i, name, &chars, nullptr, nullptr, nullptr) != kErrorSuccess) break;
    names.emplace_back(name, chars);
  }
  reg.CloseKey(k);
  return names;
}

TEST_F(FileRegistryTest, AFileNotReadWholeIsReadButNeverRewritten) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n"
      "\"v\"=\"kept\"\n";  // lines 1-4
  struct Case {
    const char* what;
    std::string lines;  // from line 5 on
    int bad_line = 5;
  };
  // The bytes CE A9 are the UTF-8 form of the Greek capital omega, which has no place in the
  // single-byte texts handed out. The line is refused rather than stored with another character.
  const Case cases[] = {
      {"section without ]", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Half"},
      {"unknown root", "[HKEY_NOWHERE\\SOFTWARE\\X]"},
      {"bad value data", "\"n\"=dword:xyz"},
      {"text after the data", "\"n\"=\"a\" \"b\""},
      {"stray text", "SQLServer=TNGREPO"},
      {"value after a deletion", "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n\"n\"=\"nowhere\"", 6},
      {"key name over 255", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + std::string(256, 'k') + "]"},
      {"outside the code page", "\"n\"=\"\xCE\xA9\""},
      {"root deletion", "[-HKEY_LOCAL_MACHINE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the faulty lines between two good sections, so the test can see that reading goes on
    // after the fault.
    const std::string file =
        head + c.lines + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\After]\n\"w\"=\"too\"\n";
    WriteFile(path(), file);
    std::vector<std::string> reports;
    FileRegistry reg(path());
    // The callback is set before the first read, which is what finds the fault. It refers to the
    // list of reports, which is declared before the registry and so outlives it.
    reg.set_problem_report([&](const std::string& text) { reports.push_back(text); });
    // Reads work, the lines around the fault included.
    EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Good", "v").data, Text("kept"));
    EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\After", "w").data, Text("too"));
    // Every change is refused and the file stays as it was.
    RegKey good = 0;
    // Opening with full access is still granted, because it changes nothing. The refusals below
    // therefore come from the state of the file, with kErrorBadDb, and not from the rights of the
    // handle.
    ASSERT_EQ(reg.OpenKey(kHkeyLocalMachine, "SOFTWARE\\Good", 0, kKeyAllAccess, &good),
              kErrorSuccess);
    RegKey out = 0;
    const Bytes one = Text("1");
    EXPECT_EQ(reg.CreateKey(kHkeyLocalMachine, "SOFTWARE\\New", kKeyAllAccess, &out), kErrorBadDb);
    EXPECT_EQ(reg.SetValue(good, "v", kRegSz, one.data(), 2), kErrorBadDb);
    EXPECT_EQ(reg.DeleteValue(good, "v"), kErrorBadDb);
    EXPECT_EQ(reg.DeleteKey(kHkeyLocalMachine, "SOFTWARE\\After"), kErrorBadDb);
    reg.CloseKey(good);
    // Compared byte for byte: a save would have dropped the line that could not be read.
    EXPECT_EQ(ReadFile(path()), file);
    // Named with file and line, once.
    EXPECT_THAT(reg.problem(),
                ::testing::StartsWith(path() + ":" + std::to_string(c.bad_line) + ": "));
    // Several reads and refused changes have met the same fault by now, yet it is reported a
    // single time.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], ::testing::StartsWith(reg.problem()));
  }
  // Once mended, changes go through again.
  WriteFile(path(), head);
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\New");
  reg.CloseKey(k);
  EXPECT_EQ(reg.problem(), "");
}

// The new value goes behind the last value of its key but ahead of the closing comment. That
// comment precedes nothing, so it stays at the end of the file, set off by a blank line.
TEST_F(FileRegistryTest, CommentsStayWithWhatTheyPrecede) {
  WriteFile(path(),
            "Windows Registry Editor Version 5.00\n\n"
            "; the scope\n[HKEY_LOCAL_MACHINE\\S]\n; why a\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
            "; the end\n");
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "S");
  Set(reg, k, "c", "3");
  reg.CloseKey(k);
  EXPECT_EQ(
      ReadFile(path()),
      "Windows Registry Editor Version 5.00\n\n"
      "; the scope\n[HKEY_LOCAL_MACHINE\\S]\n; why a\n\"a\"=\"1\"\n\"b\"=\"2\"\n\"c\"=\"3\"\n\n"
      "; the end\n");
}

TEST_F(FileRegistryTest, NamesComeBackExactlyAndCannotBreakTheFile) {
  // Written unescaped, the first name would close its line and open a section of its own. The name
  // "@" must stay distinct from the default value, which the file marks with a bare @.
  const std::vector<std::string> value_names = {
      "x\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Injected]\r\n\"a",
      "line\nbreak",
      "  blanks around  ",
      "back\\slash \"quote\"",
      "\\n",
      "@",
  };
  const std::vector<std::string> key_names = {" leading", "trailing ", " both ", "x]", "-dash"};
  {
    FileRegistry reg(path());
    RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Names");
    for (const std::string& name : value_names) Set(reg, k, name.c_str(), name);
    for (const std::string& name : key_names) reg.CloseKey(Create(reg, k, name.c_str()));
    // What a [key] line cannot hold is refused and changes nothing.
    RegKey out = 0;
    // The last name has a valid first part. The list of keys read back below has no "ok" in it, so
    // the whole path is checked before any part of it is created.
    for (const char* bad : {"a\nb", "a\rb", "ok\\a\nb"})
      EXPECT_EQ(reg.CreateKey(k, bad, kKeyAllAccess, &out), kErrorInvalidParameter) << bad;
    reg.CloseKey(k);
  }
  FileRegistry fresh(path());
  // A single key here shows that the line breaks in the first value name did not turn into a
  // section.
  EXPECT_EQ(SubKeyNames(fresh, kHkeyLocalMachine, "SOFTWARE"), std::vector<std::string>{"Names"});
  EXPECT_EQ(ValueNames(fresh, kHkeyLocalMachine, "SOFTWARE\\Names"), value_names);
  EXPECT_EQ(SubKeyNames(fresh, kHkeyLocalMachine, "SOFTWARE\\Names"), key_names);
  for (const std::string& name : value_names)
    EXPECT_EQ(ReadValue(fresh, kHkeyLocalMachine, "SOFTWARE\\Names", name.c_str()).data,
              Text(name));
  EXPECT_EQ(fresh.problem(), "");
}

// The limit applies to each name and not to the path: a name of full length with a child below it
// is accepted, although the path is longer than the limit.
TEST_F(FileRegistryTest, KeyNamesOverTheWindowsLimitAreRefused) {
  FileRegistry reg(path());
  RegKey k = Create(reg, kHkeyLocalMachine, "SOFTWARE\\Long");
  const std::string longest(portable::kMaxKeyNameLength, 'k');
  reg.CloseKey(Create(reg, k, (longest + "\\child").c_str()));
  RegKey out = 0;
  EXPECT_EQ(reg.CreateKey(k, (longest + "k").c_str(), kKeyAllAccess, &out), kErrorInvalidParameter);
  // The part "new" would be allowed, but the name after it is one character too long. The list
  // that follows shows that "new" was not created on the way.
  EXPECT_EQ(reg.CreateKey(k, ("new\\" + longest + "k").c_str(), kKeyAllAccess, &out),
            kErrorInvalidParameter);
  EXPECT_EQ(SubKeyNames(reg, kHkeyLocalMachine, "SOFTWARE\\Long"),
            std::vector<std::string>{longest});
  reg.CloseKey(k);
  // Whatever could be made, a tree deletion removes.
  EXPECT_EQ(portable::DeleteKeyTree(reg, kHkeyLocalMachine, "SOFTWARE\\Long"), kErrorSuccess);
  EXPECT_EQ(SubKeyNames(reg, kHkeyLocalMachine, "SOFTWARE"), std::vector<std::string>{});
}

// Saving must change the file the link points to. Replacing the link itself would leave the shared
// file as it was and cut the connection between the two.
TEST_F(FileRegistryTest, ASymbolicLinkIsWrittenThroughAndStays) {
  TempFolder elsewhere;
  const std::string target = elsewhere.File("shared.reg");
  WriteFile(target, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"v\"=\"1\"\n");
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  FileRegistry through_link(path());
  RegKey k = Create(through_link, kHkeyLocalMachine, "SOFTWARE\\Old");
  Set(through_link, k, "w", "2");
  through_link.CloseKey(k);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it to the target.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  FileRegistry direct(target);
  EXPECT_EQ(ReadValue(direct, kHkeyLocalMachine, "SOFTWARE\\Old", "v").data, Text("1"));
  EXPECT_EQ(ReadValue(direct, kHkeyLocalMachine, "SOFTWARE\\Old", "w").data, Text("2"));
  // Nothing left behind in either folder but the lock beside the file written.
  std::vector<std::string> here, there;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    here.push_back(entry.path().filename().string());
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path()))
    there.push_back(entry.path().filename().string());
  // The lock lies beside the target and not beside the link, so programs that reach the file by
  // different paths meet at the same lock.
  EXPECT_THAT(here, ::testing::UnorderedElementsAre("registry.reg"));
  EXPECT_THAT(there, ::testing::UnorderedElementsAre("shared.reg", "shared.reg.lock"));

  // A link to nothing is refused, and stays a link.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  FileRegistry dangling(path());
  dangling.set_problem_report([](const std::string&) {});
  RegKey out = 0;
  EXPECT_EQ(dangling.CreateKey(kHkeyLocalMachine, "SOFTWARE\\New", kKeyAllAccess, &out),
            kErrorRegistryIoFailed);
  // Still a link, so the refused change did not put a regular file in its place.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The number at the end of a temporary file's name is the process id of its writer. A save removes
// the file if that process is gone, and leaves it if the process lives or the ending is not a
// number.
TEST_F(FileRegistryTest, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
  // A process id that is certainly gone: a child that has ended and been waited for.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Leaves at once, without running the exit handlers and buffered output that the child has
  // copied from the test program.
  if (child == 0) ::_exit(0);
  // An ended child keeps its process id until it has been waited for; before that it would still
  // count as existing.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = "registry.reg.tmp." + std::to_string(child);
  // The parent process is still running and is not this one, so it stands for another writer in
  // the middle of a save.
  const std::string alive = "registry.reg.tmp." + std::to_string(::getppid());
  for (const std::string& name : {dead, alive, std::string("registry.reg.tmp.x1")})
    WriteFile(folder_.File(name), "half");
  FileRegistry reg(path());
  reg.CloseKey(Create(reg, kHkeyLocalMachine, "SOFTWARE\\Any"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("registry.reg", "registry.reg.lock", alive,
                                                     "registry.reg.tmp.x1"));
}

// One registry object serves both rounds while the machine folder changes beneath it. In the
// second round the key must be missing at first, so neither the path nor the content may be held
// over from the first.
TEST(DefaultRegistryTest, LivesInTheMachineFolderOfTheMoment) {
  Registry& reg = *Env::Default().registry;
  for (int round = 0; round < 2; ++round) {
    testing::ScopedMachineFolder machine;
    EXPECT_EQ(ReadValue(reg, kHkeyLocalMachine, "SOFTWARE\\Round", "n").error, kErrorFileNotFound);
    RegKey k = 0;
    ASSERT_EQ(reg.CreateKey(kHkeyLocalMachine, "SOFTWARE\\Round", kKeyAllAccess, &k),
              kErrorSuccess);
    const Bytes data = Text(std::to_string(round));
    // Size 2 is the single digit of the round and its terminator.
    ASSERT_EQ(reg.SetValue(k, "n", kRegSz, data.data(), 2), kErrorSuccess);
    reg.CloseKey(k);
    EXPECT_THAT(ReadFile(machine.File("registry.reg")),
                ::testing::HasSubstr("\"n\"=\"" + std::to_string(round)));
  }
}

TEST(RegistryTextTest, SkipsLinesItCannotReadKeepsTheRestAndNamesTheFirst) {
  portable::RegistryTree tree;
  const portable::RegistryImport import = portable::ImportRegistryText(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\K]\n"
      "\"bad dword\"=dword:xyz\n"
      "\"bad hex\"=hex:1,zz\n"
      "\"unterminated=\"x\"\n"
      "\"good\"=\"yes\"\n"
      "[HKEY_NOWHERE\\K]\n"
      "\"lost\"=\"no root\"\n"
      "[HKLM\\K]\n"
      "\"short\"=dword:1f\n",
      &tree);
  EXPECT_TRUE(import.readable);
  EXPECT_EQ(import.bad_line, 4);
  EXPECT_FALSE(import.whole());
  // Index 2 is the root for HKEY_LOCAL_MACHINE.
  const portable::RegistryNode* key = tree.roots[2].FindKey("K");
  ASSERT_NE(key, nullptr);
  std::vector<std::string> names;
  for (const auto& v : key->values) names.push_back(v.name);
  EXPECT_THAT(names, ::testing::ElementsAre("good", "short"));
  // A dword may have fewer than eight digits: 1f is filled up to 0000001f and stored low byte
  // first.
  EXPECT_EQ(key->values[1].data, (Bytes{0x1f, 0, 0, 0}));
  // Without a header the text is not readable at all, while blank text counts as whole, so an
  // empty file is a registry without keys and not a damaged one.
  EXPECT_FALSE(portable::ImportRegistryText("[HKEY_LOCAL_MACHINE\\K]\n", &tree).readable);
  EXPECT_TRUE(portable::ImportRegistryText("  \n\n", &tree).whole());
}

}  // namespace
}  // namespace zep::platform
