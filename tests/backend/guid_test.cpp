/*
 * Checks how GUID turns host facts into an id: a machine part followed by a six-digit hex suffix
 * made from a tag. The source tests script a FakeProbe with files, commands, registry values and a
 * kernel release, then compare id() with the source that should win, or with the node number where
 * none does. Later tests move closer to the real system: RootedProbe reads real files below a
 * temporary root, and SystemProbe runs real commands under a time limit. Expected ids end in
 * c18920, the suffix of the default tag, unless a test sets another tag.
 */
#include "backend/guid.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "backend/unicode.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "tests/backend/fake_probe.hpp"
#include "tests/support/patience.hpp"

namespace tavik {
namespace {

using testing::FakeProbe;

const std::string kHex64 = "4a3f0c2d9e8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a098877";
// FakeProbe keys its scripted commands, and records the ones that ran, as a single line of text,
// so this must match the program and its arguments joined by single spaces, character for
// character.
const std::string kPowershell =
    "powershell.exe -ExecutionPolicy bypass -command (Get-CimInstance -Class Win32_ComputerSystemProduct).UUID";

// Expected text for hosts where no source answers. It calls node_number() afresh, so the rows that
// use it hold only while that number stays the same within the process.
std::string node() { return std::to_string(GUID::node_number()); }

TEST(GuidSuffix, UpperCasedTagDigest) {
    // The three spellings of site-a share 50774d because the tag is upper-cased before it is
    // digested; a digest of the raw bytes would give three different suffixes.
    const std::pair<std::string, std::string> rows[] = {
        {"default", "c18920"}, {"site-a", "50774d"}, {"Site-A", "50774d"}, {"SITE-A", "50774d"},
        {"", "da39a3"},        {"straße", "0b0c47"}, {"\xef\xac\x81x", "0dfabe"} /* ﬁx */,
        {"\xc3\xa9", "0e4f7e"} /* é */,
    };
    for (const auto& [tag, suffix] : rows) EXPECT_EQ(GUID::tag_suffix(tag), suffix) << tag;
}

TEST(GuidSuffix, FullUpperCaseMapping) {
    // One character may become several: ß turns into SS and the ffi ligature into three letters,
    // so a mapping of one character to one would fail here. The literal for straße is split before
    // its last letter because a hex escape takes in every hex digit that follows, and e is one.
    const std::pair<std::string, std::string> rows[] = {
        {"stra\xc3\x9f" "e", "STRASSE"},
        {"\xef\xac\x83", "FFI"},                                 // ﬃ
        {"\xe1\xbe\xb3", "\xce\x91\xce\x99"},                    // ᾳ -> ΑΙ
        {"\xe1\xbe\x80", "\xe1\xbc\x88\xce\x99"},                // ᾀ -> ἈΙ
        {"\xc7\x85", "\xc7\x84"},                                // ǅ -> Ǆ
        {"\xd1\x8f\xd0\xb1", "\xd0\xaf\xd0\x91"},                // яб -> ЯБ
        {"a1-_.", "A1-_."},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(unicode::upper(in), out) << in;
}

TEST(GuidSanitize, RemovesControlsAndWhitespaceOnly) {
    // The row with a NUL byte passes its length, 3, since building a string from a plain literal
    // would stop at the NUL and leave nothing to remove. Splits such as the one before "b" keep
    // that letter out of the hex escape.
    const std::pair<std::string, std::string> rows[] = {
        {"ab\tc d\ne\r", "abcde"},
        {std::string("a\0b", 3), "ab"},
        {"a\x1f\x7f" "b", "ab"},
        {"a\xc2\x85\xc2\xa0" "b", "ab"},              // NEL, no-break space
        {"a\xe2\x80\xa8\xe3\x80\x80" "b", "ab"},      // line separator, ideographic space
        {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},   // zero-width space is not whitespace
        {"\xc3\xa9-x", "\xc3\xa9-x"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(GUID::sanitize(in), out);
}

struct Case {
    const char* name;
    std::string platform;
    // Fills a fresh probe for one row. A row often scripts a lower-ranked source as well, so that
    // a wrong order shows up as a different id instead of passing unnoticed.
    std::function<void(FakeProbe&)> host;
    std::string machine;  // expected machine part; "" means the node number
    bool win_registry = true;
};

TEST(GuidSources, EachPlatformPicksItsPlaceInOrder) {
    // In the wmic rows each line ends in two carriage returns and a line feed, which leaves an
    // empty piece after the heading; that is why the UUID counts as the third piece.
    const Case cases[] = {
        {"linux dbus file wins", "linux",
         [](FakeProbe& h) {
             h.files["/var/lib/dbus/machine-id"] = "0123456789abcdef0123456789abcdef\n";
             h.files["/etc/machine-id"] = "ffffffffffffffffffffffffffffffff\n";
         },
         "0123456789abcdef0123456789abcdef"},
        {"linux blank dbus file passes on", "linux",
         [](FakeProbe& h) {
             // Whitespace alone counts as no answer, so the search goes on to /etc/machine-id.
             h.files["/var/lib/dbus/machine-id"] = " \n\t";
             h.files["/etc/machine-id"] = "ffffffffffffffffffffffffffffffff\n";
         },
         "ffffffffffffffffffffffffffffffff"},
        {"container cgroup first line", "linux",
         [](FakeProbe& h) { h.files["/proc/self/cgroup"] = "12:pids:/docker/" + kHex64 + "\n11:cpu:/\n"; },
         kHex64},
        {"container cgroup names docker later: final, no mount table", "linux",
         [](FakeProbe& h) {
             // Docker is named in the file but not on its first line, so the cgroup source claims
             // the host and yields no id. The mount table below is scripted only to show that it
             // is not consulted after that; the node number is used instead.
             h.files["/proc/self/cgroup"] = "0::/\n1:x:/docker/abc\n";
             h.files["/proc/self/mountinfo"] = "1 2 0:1 /docker/containers/abc/hostname /etc/hostname\n";
         },
         ""},
        {"container cgroup first line without separator is taken whole", "linux",
         [](FakeProbe& h) { h.files["/proc/self/cgroup"] = "dockerish\n"; }, "dockerish"},
        {"container mount table", "linux",
         [](FakeProbe& h) {
             h.files["/proc/self/cgroup"] = "0::/\n";
             // The first line does not name docker and is skipped. From the second, the id is the
             // path piece between containers/ and /hostname.
             h.files["/proc/self/mountinfo"] =
                 "1 0 8:1 / / rw\n"
                 "634 600 8:1 /var/lib/docker/containers/" + kHex64 + "/hostname /etc/hostname rw\n";
         },
         kHex64},
        {"container mount table names docker without an id", "linux",
         [](FakeProbe& h) {
             // The path names docker but has no containers piece to take an id from, so the result
             // is the node number and not some other part of the path.
             h.files["/proc/self/mountinfo"] = "1 0 8:1 /var/lib/docker/volumes/x /data rw\n";
         },
         ""},
        {"wsl kernel", "linux",
         [](FakeProbe& h) {
             h.release = "5.15.90.1-microsoft-standard-WSL2";
             h.commands["powershell.exe -ExecutionPolicy bypass -command "
                        "(Get-CimInstance -Class Win32_ComputerSystemProduct).UUID"] = "4C4C4544-0042\r\n";
         },
         "4C4C4544-0042"},
        {"Microsoft with a capital M is no wsl kernel", "linux",
         [](FakeProbe& h) {
             // The kernel check is case-sensitive. PowerShell has an answer ready here, so a match
             // that ignored case would return 4C4C4544-0042 in place of the node number.
             h.release = "4.4.0-19041-Microsoft";
             h.commands[kPowershell] = "4C4C4544-0042\r\n";
         },
         ""},
        {"windows registry", "win32",
         [](FakeProbe& h) {
             h.registry = true;
             h.registry_values["HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"] = " guid-1 ";
             h.commands[kPowershell] = "ps-uuid";
         },
         "guid-1"},
        {"windows registry without the value is final", "win32",
         [](FakeProbe& h) {
             // An available registry settles the matter even when the value is missing: the
             // PowerShell answer must not appear, and the node number is used.
             h.registry = true;
             h.commands[kPowershell] = "ps-uuid";
         },
         ""},
        {"windows without the registry flag asks powershell", "cygwin",
         [](FakeProbe& h) {
             // The registry is available and holds a value, yet this row passes false to id(),
             // which must skip it and go on to the command.
             h.registry = true;
             h.registry_values["HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"] = "guid-1";
             h.commands[kPowershell] = "ps-uuid\r\n";
         },
         "ps-uuid", false},
        {"windows wmic third piece", "msys",
         [](FakeProbe& h) { h.commands["wmic csproduct get uuid"] = "UUID  \r\r\nABC-123  \r\r\n\r\r\n"; },
         "ABC-123"},
        {"windows wmic with too few pieces", "win32",
         [](FakeProbe& h) { h.commands["wmic csproduct get uuid"] = "UUID\r\r\n"; }, ""},
        {"macos ioreg", "darwin",
         [](FakeProbe& h) {
             // The serial number comes before the UUID and has the same quoted form, so taking the
             // first quoted value after an equals sign would give C02X.
             h.commands["ioreg -d2 -c IOPlatformExpertDevice"] =
                 "+-o Root  <class IORegistryEntry>\n"
                 "    \"IOPlatformSerialNumber\" = \"C02X\"\n"
                 "    \"IOPlatformUUID\" = \"564D1A2B-0000-4C3D\"\n";
         },
         "564D1A2B-0000-4C3D"},
        {"freebsd host id file", "freebsd13",
         [](FakeProbe& h) {
             // Both BSD sources answer here; the file outranks kenv.
             h.files["/etc/hostid"] = "b6f3-aa\n";
             h.commands["kenv -q smbios.system.uuid"] = "kenv-uuid";
         },
         "b6f3-aa"},
        {"openbsd kenv", "openbsd7",
         [](FakeProbe& h) { h.commands["kenv -q smbios.system.uuid"] = "kenv-uuid\n"; }, "kenv-uuid"},
        {"bsd without either", "freebsd", [](FakeProbe&) {}, ""},
        {"platform outside the dispatch", "netbsd",
         [](FakeProbe& h) { h.files["/etc/machine-id"] = "ffff"; }, ""},
    };
    for (const auto& c : cases) {
        // A new probe for each row keeps one row's files and commands from answering for the next.
        auto probe = std::make_shared<FakeProbe>();
        c.host(*probe);
        GUID guid(probe, c.platform);
        const std::string machine = c.machine.empty() ? node() : c.machine;
        EXPECT_EQ(guid.id(c.win_registry), machine + "c18920") << c.name;
    }
}

// The registry has no value in the first half, so an empty list of commands shows that its mere
// availability ends the search. Without a registry both commands are tried, PowerShell first,
// since neither has a scripted answer.
TEST(GuidSources, RegistryAnswerKeepsCommandsFromRunning) {
    auto probe = std::make_shared<FakeProbe>();
    probe->registry = true;
    GUID(probe, "win32").id();
    EXPECT_TRUE(probe->ran.empty());

    auto without = std::make_shared<FakeProbe>();
    GUID(without, "win32").id();
    EXPECT_EQ(without->ran, (std::vector<std::string>{kPowershell, "wmic csproduct get uuid"}));
}

TEST(GuidSources, LinuxNeverRunsCommandsOutsideWsl) {
    auto probe = std::make_shared<FakeProbe>();
    probe->files["/proc/self/cgroup"] = "12:pids:/docker/" + kHex64 + "\n";
    GUID(probe, "linux").id();
    // With the files gone no source answers at all, and still no command may run before the node
    // number is used.
    probe->files.clear();
    GUID(probe, "linux").id();
    EXPECT_TRUE(probe->ran.empty());
}

TEST(GuidId, EmptinessIsJudgedBeforeCleaning) {
    auto probe = std::make_shared<FakeProbe>();
    // NUL bytes are not whitespace, so this file counts as an answer and the search stops.
    // Cleaning then removes both bytes, which leaves the suffix alone and not the node number.
    probe->files["/etc/machine-id"] = std::string("\0\0", 2);
    EXPECT_EQ(GUID(probe, "linux").id(), "c18920");
    probe->files["/etc/machine-id"] = "ab\tc\x01" "d e\n";
    EXPECT_EQ(GUID(probe, "linux").id(), "abcdec18920");
}

TEST(GuidId, TagBelongsToTheObject) {
    auto probe = std::make_shared<FakeProbe>();
    probe->files["/etc/machine-id"] = "m1";
    GUID guid(probe, "linux");
    guid.set_tag("site-a");
    EXPECT_EQ(guid.id(), "m150774d");
    guid.set_tag("");
    EXPECT_EQ(guid.id(), "m1da39a3");
    // A new object on the same probe is back to the default suffix, so set_tag() must not write to
    // state shared between objects.
    EXPECT_EQ(GUID(probe, "linux").id(), "m1c18920");
}

TEST(GuidId, UndecodableOutputIsAnError) {
    auto probe = std::make_shared<FakeProbe>();
    // The bytes ff and fe cannot occur in UTF-8. A source that holds them raises an error; it is
    // not skipped in favour of the next source or the node number.
    probe->files["/etc/machine-id"] = "ab\xff\xfe";
    EXPECT_THROW(GUID(probe, "linux").id(), ValueError);
}

TEST(GuidId, NodeNumberIsStable48Bits) {
    const auto n = GUID::node_number();
    EXPECT_LT(n, std::uint64_t{1} << 48);
    EXPECT_EQ(n, GUID::node_number());
}

TEST(GuidId, RealHostGivesAnIdWithTheDefaultSuffix) {
    const std::string id = GUID::get_instance().id();
    ASSERT_TRUE(id.ends_with("c18920"));
    // The suffix takes six characters, so a longer id proves that the host gave a machine part
    // too.
    EXPECT_GT(id.size(), 6u);
    EXPECT_EQ(id, GUID().id());
    EXPECT_EQ(id.find_first_of(" \t\r\n"), std::string::npos);
}

// A folder standing in for the root of a Linux host.
class FixtureRoot {
public:
    FixtureRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavik-guid-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and the folder's real name is known only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~FixtureRoot() {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing, since an exception
        // leaving a destructor would end the test program.
        std::filesystem::remove_all(path_, ec);
    }
    // Paths are given as on the host, with a leading slash, which substr(1) drops. Joining an
    // absolute path would discard the root: "/etc/machine-id" would then name the real file and
    // not the one below path_.
    void file(const std::string& path, const std::string& bytes) const {
        std::filesystem::create_directories((path_ / path.substr(1)).parent_path());
        std::ofstream(path_ / path.substr(1), std::ios::binary) << bytes;
    }
    void folder(const std::string& path) const { std::filesystem::create_directories(path_ / path.substr(1)); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The real probe, reading every file below a fixture root; no commands, not WSL.
class RootedProbe : public HostProbe {
public:
    explicit RootedProbe(std::string root) : root_(std::move(root)) {}
    // Plain joining works because the root has no trailing slash and the path starts with one.
    // SystemProbe does the reading, so its handling of missing files and folders is tested as
    // well.
    std::optional<std::string> read_file(const std::string& path) override { return real_.read_file(root_ + path); }
    std::optional<std::string> run(const std::vector<std::string>&, std::chrono::milliseconds) override {
        return std::nullopt;
    }
    // A fixed release without "microsoft" in it keeps the result the same when the tests
    // themselves run under WSL.
    std::string kernel_release() override { return "6.1.0-13-amd64"; }
    bool registry_available() override { return false; }
    std::optional<std::string> registry_read(const std::string&, const std::string&) override { return std::nullopt; }

private:
    SystemProbe real_;
    std::string root_;
};

// Real machine-id files, as the system writes them (32 hex digits and a line feed).
TEST(GuidId, LinuxHostTreeGivesItsMachineId) {
    const std::string dbus = "/var/lib/dbus/machine-id", etc = "/etc/machine-id";
    struct Row {
        const char* name;
        std::function<void(const FixtureRoot&)> make;
        std::string id;  // "" means the node number + suffix
    };
    const Row rows[] = {
        {"machine-id alone",
         [&](const FixtureRoot& r) { r.file(etc, "3f9a0c1e5b7d4f6a8c2e0b1d3f5a7c9e\n"); },
         "3f9a0c1e5b7d4f6a8c2e0b1d3f5a7c9ec18920"},
        {"the D-Bus copy first",
         [&](const FixtureRoot& r) {
             r.file(dbus, "0123456789abcdef0123456789abcdef\n");
             r.file(etc, "3f9a0c1e5b7d4f6a8c2e0b1d3f5a7c9e\n");
         },
         "0123456789abcdef0123456789abcdefc18920"},
        {"a folder in the D-Bus file's place is passed over",
         [&](const FixtureRoot& r) {
             r.folder(dbus);
             r.file(etc, "3f9a0c1e5b7d4f6a8c2e0b1d3f5a7c9e\n");
         },
         "3f9a0c1e5b7d4f6a8c2e0b1d3f5a7c9ec18920"},
        {"neither file nor a container", [&](const FixtureRoot& r) { r.file("/proc/self/cgroup", "0::/\n"); }, ""},
    };
    for (const auto& row : rows) {
        // Declared inside the loop so that each row starts from an empty tree, which is removed
        // before the next row begins.
        FixtureRoot root;
        row.make(root);
        GUID guid(std::make_shared<RootedProbe>(root.path()), "linux");
        EXPECT_EQ(guid.id(), row.id.empty() ? node() + "c18920" : row.id) << row.name;
    }
}

TEST(SystemProbe, RunsArgvWithoutShellAndBoundsTime) {
    SystemProbe probe;
    using std::chrono::milliseconds;
    // printf repeats its format for each argument left, which marks where one ends: "a b" stays
    // one argument, and $HOME and the semicolon come through as plain text. A shell would have
    // expanded and split them.
    EXPECT_EQ(probe.run({"printf", "%s|", "a b", "$HOME;x"}, testing::kPatience), "a b|$HOME;x|");
    // Only standard output is returned. In the two checks below, a command that exits with a
    // failure and one that cannot be found both give no value, which differs from empty output.
    EXPECT_EQ(probe.run({"sh", "-c", "echo out; echo err >&2"}, testing::kPatience), "out\n");
    EXPECT_EQ(probe.run({"false"}, testing::kPatience), std::nullopt);
    EXPECT_EQ(probe.run({"tavik-no-such-command"}, testing::kPatience), std::nullopt);

    // Commands that would run for a minute end at their limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.run({"sleep", "60"}, milliseconds(200)), std::nullopt);
    // A command that closes its output and keeps running is bounded too.
    EXPECT_EQ(probe.run({"sh", "-c", "exec >&-; sleep 60"}, milliseconds(200)), std::nullopt);
    // The two limits add up to 400 ms, while waiting for either sleep would take 60 s. In the
    // second command the output ends at once, so the limit has to cover the wait for the process
    // to exit and not just the reading.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SystemProbe, CommandsComeFromTheSystemFoldersNotFromTheInheritedPath) {
    // A folder early on PATH with a "printf" of its own and a command found nowhere else.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    for (const char* name : {"printf", "tavik-only-here"}) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho hijacked\n";
        ::chmod(path.c_str(), 0755);
    }
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + ":" + saved).c_str(), 1);

    SystemProbe probe;
    using std::chrono::milliseconds;
    // If the inherited PATH were searched, the planted script would answer "hijacked" here, and
    // the next check would find a command that exists only in the temporary folder.
    EXPECT_EQ(probe.run({"printf", "%s", "real"}, milliseconds(5000)), "real");
    EXPECT_EQ(probe.run({"tavik-only-here"}, milliseconds(5000)), std::nullopt);
    // The command's own lookups use the system folders too.
    const auto path = probe.run({"sh", "-c", "echo \"$PATH\"; printf x"}, milliseconds(5000));
    ASSERT_TRUE(path.has_value());
    // The child prints the PATH it was given, so this covers programs that a command looks up
    // itself, beyond the lookup of the command.
    EXPECT_TRUE(path->starts_with("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")) << *path;
    EXPECT_EQ(path->find(dir), std::string::npos) << *path;
    EXPECT_TRUE(path->ends_with("\nx")) << *path;

    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove_all(dir);
}

TEST(SystemProbe, ReadsFilesAndReportsMissingOnes) {
    SystemProbe probe;
    EXPECT_EQ(probe.read_file("/nonexistent/tavik"), std::nullopt);
    // A folder exists but has no contents to read as a file, so it must count as missing. The row
    // with a folder in the D-Bus file's place relies on this.
    EXPECT_EQ(probe.read_file("/"), std::nullopt);
    EXPECT_TRUE(probe.read_file("/proc/self/cgroup").has_value());
    EXPECT_FALSE(probe.kernel_release().empty());
}

}  // namespace
}  // namespace tavik
