// The configuration check on modules folders written here: what each module
// took, a warning for each trap, and the exit status of the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "filter/client_table.h"
#include "filter/client_table_file.h"
#include "tools/support/config_check.h"

namespace {

// The built quillcheck program, from the build's binary folder; run_tool runs it through the
// shell.
const std::string TOOL = QUILL_BINARY_DIR "/tools/quillcheck";

// One fresh modules folder per instance, removed with everything in it when the instance goes. The
// path ends in '/', so file names are appended to it directly.
class ModulesFolder {
public:
    ModulesFolder() {
        // Counts over every instance in the process, so each folder made in a loop gets its own
        // path; the pid keeps simultaneous runs apart.
        static int made = 0;
        path_ = testing::TempDir() + "quillcheck_test_" + std::to_string(getpid()) + "_" +
                std::to_string(++made) + "/";
        mkdir(path_.c_str(), 0755);
        mkdir((path_ + "bastfile").c_str(), 0755);
        write("Quillgate.so", "module");  // only looked for
    }
    ~ModulesFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }

    // Truncating means a second write, such as a new system.ini, replaces the file entirely;
    // binary mode writes the bytes with no line-end translation.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A dictionary file holding `words`, scrambled as the modules read it.
    void write_dictionary(const std::string& name, const std::vector<std::string>& words) const {
        std::string plain;
        for (const std::string& word : words) plain += word + '\0';
        std::string stored(plain.size(), '\0');
        scramble_bytes(reinterpret_cast<const unsigned char*>(plain.data()),
                       reinterpret_cast<unsigned char*>(stored.data()), static_cast<int>(plain.size()));
        write(name, stored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Every setting of a working folder: the data files it names exist.
const std::string CLEAN_INI =
    "# example\n"
    "$filt_dict_file_path=\"dict.dat\"\n"
    "anti_injection_file_path=\"injection.txt\"\n"
    "$anti_cc_file_path=\"ccurl.txt\"\n"
    "$ad_file_path=\"ad.txt\"\n"
    "$download_speed_per_thread=\"50\"\n"
    "$allow_request_method=\"GET,POST\"\n"
    "$allow_filt=\"1\"\n"
    "$allow_anti_injection=\"1\"\n"
    "$allow_anti_ddos_cc=\"1\"\n"
    "$allow_ad=\"1\"\n"
    "$allow_filt_post=\"1\"\n"
    "$ddos_site_pagecount=\"20\"\n"
    "$ddos_site_interval=\"10\"\n"
    "#\n";

// The line without which Quillgate refuses every request.
const std::string METHODS = "$allow_request_method=\"GET\"\n";

// Writes every data file CLEAN_INI names. The clean report's sizes follow from these bytes:
// "union\nselect\n" is 13 bytes and 2 words, the ccurl line with its LF is 29 bytes and 1 path,
// and normal.db is 4 bytes plus LF, 5 bytes in 1 line.
void write_clean_files(const ModulesFolder& folder) {
    folder.write_dictionary("dict.dat", {"abc", "\xd6\xd0\xce\xc4"});
    folder.write("injection.txt", "union\nselect\n");
    folder.write("ccurl.txt", "http://localhost/cc.htm,1000\n");
    folder.write("ad.txt", "<div>ad</div>");
    folder.write("bastfile/normal.db", "\xd6\xd0\xce\xc4\n");
}

TEST(ConfigCheck, CleanFolderShowsWhatEachModuleTook) {
    ModulesFolder folder;
    write_clean_files(folder);
    folder.write("system.ini", CLEAN_INI);
    const ConfigCheck check = check_modules_folder(folder.path());
    EXPECT_EQ(check_status(check), CHECK_CLEAN) << check.report;
    for (const char* shown : {
             "$download_speed_per_thread     51200 bytes per second  (line 6)",
             "$allow_request_method          2 entries: \"GET\" \"POST\"  (line 7)",
             "$anti_proxy_request            0  (not set)",
             "Quillpost (extension) took 2 setting(s); its block ends at line 15",
             "$filt_dict_file_path           \"dict.dat\"  (line 2)",
             "dict.dat: 9 bytes, 2 word(s)",
             "injection.txt: 13 bytes, 2 word(s)",
             "ccurl.txt: 29 bytes, 1 path(s)",
             "ad.txt: 13 bytes",
             "normal.db: 5 bytes, 1 line(s)",
         }) {
        EXPECT_NE(check.report.find(shown), std::string::npos) << shown << "\n" << check.report;
    }
}

// CLEAN_INI without its final "#\n" (2 bytes) gets the two table settings, then a new '#' line so
// the block still ends after them. Before the table file exists the report says the first process
// will make it.
TEST(ConfigCheck, ReportsTheClientTableFileAndWhatItHolds) {
    ModulesFolder folder;
    write_clean_files(folder);
    folder.write("system.ini", CLEAN_INI.substr(0, CLEAN_INI.size() - 2) +
                                   "$client_table_file=\"clients.tab\"\n$ddos_block_time=\"30\"\n#\n");
    const std::string table = folder.path() + "clients.tab";
    auto report = [&] { return check_modules_folder(folder.path()).report; };
    EXPECT_NE(report().find("absent: the first process to start makes it"), std::string::npos) << report();

    ClientTable attached{};
    ASSERT_EQ(client_table_attach_file(&attached, table.c_str(), CLIENT_SLOT_COUNT, 1000), 1);
    // 10.0.0.2 blocked now; 10.0.0.3 blocked, but its last request came
    // longer than the block time (30 s) ago, so its next one lifts it.
    const int32_t now = client_table_tick(&attached);
    // address[7] is the last digit of "10.0.0.N". Every address gets a slot, so 3 clients are
    // held; .1 stays unblocked and .2 is blocked from now. For .3 the start is set 31000 ms back,
    // beyond the 30 s block time, with the subtraction done in uint32_t so it wraps instead of
    // overflowing the signed tick; the report counts it as not blocked now.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ClientKey key{};
        client_key_of(&attached, address, &key);
        client_lock_enter(&attached, &key);
        ClientSlot* slot = client_slot_at(&attached, find_client_slot_locked(&attached, &key, now));
        client_lock_leave(&attached, &key);
        if (address[7] == '1') continue;
        client_set_blocked(slot, 1);
        slot->window_start = address[7] == '2' ? now : static_cast<int32_t>(static_cast<uint32_t>(now) - 31000u);
    }
    const ConfigCheck held = check_modules_folder(folder.path());
    EXPECT_EQ(check_status(held), CHECK_CLEAN) << held.report;
    EXPECT_NE(held.report.find("3 clients held, 1 blocked now, 0 entries given to new addresses, "
                               "1 processes attached; boot id "),
              std::string::npos)
        << held.report;
    // The table is released before its file is replaced by a link.
    client_table_destroy(&attached);

    // A symbolic link in place of the table file gives a warning, not an error; the link's target
    // need not exist for the refusal.
    unlink(table.c_str());
    ASSERT_EQ(symlink("/nonexistent", table.c_str()), 0);
    const ConfigCheck refused = check_modules_folder(folder.path());
    EXPECT_EQ(check_status(refused), CHECK_WARNINGS) << refused.report;
    EXPECT_NE(refused.report.find("is refused: a symbolic link: each process keeps its own client table"),
              std::string::npos)
        << refused.report;
}

// One system.ini trap: the lines that follow METHODS, a piece of the expected warning, and the
// reason shown when the case fails.
struct TrapCase {
    std::string ini;              // system.ini without the clean part
    const char* warning;          // a part of the warning it must give
    const char* why;
};

// The dummy path is 1100 characters plus its slash, over the 1023 limit; the suffix list
// ".0,.1,...,.69" has 70 entries, over 64.
TEST(ConfigCheck, EachTrapGivesAWarning) {
    const std::string long_value(1100, 'a');
    std::string many_entries;
    for (int i = 0; i < 70; ++i) many_entries += (i ? ",." : ".") + std::to_string(i);
    const TrapCase cases[] = {
        {"$allow_ad=\"1\"\n# $allow_ad=\"0\"\n$allow_filt=\"1\"\n",
         "line 4: $allow_filt comes after line 3, the '#' line that ends Quillgate's block; Quillgate ignores it",
         "a commented-out setting ends the block"},
        {"$allow_filt_post=\"1\"\n#\n$allow_filt_post_action=\"1\"\n",
         "line 4: $allow_filt_post_action comes after line 3, the '#' line that ends Quillpost's block",
         "the extension stops at its own end"},
        {"$allow_ad = 1\n$allow_filt=\"1\"\n", "line 2: $allow_ad has no value in double quotes; Quillgate ignores",
         "unquoted switch"},
        {"$allow_filt_post=1\n$allow_ad=\"1\"\n", "line 2: $allow_filt_post has no value in double quotes; Quillpost",
         "unquoted extension switch"},
        {"$anti_steal_dummy_path=\"/" + long_value + "\"\n", "line 2: $anti_steal_dummy_path: the value is longer than 1023",
         "text value cut"},
        {"$anti_steal_suffix_name=\"" + many_entries + "\"\n", "more than 64 entries", "list cut"},
        {"$allow_request_method=\"GET, POST\"\n", "the entry \" POST\" has a blank at its edge", "blank after comma"},
        {"$Allow_ad=\"1\"\n$allow_filt=\"1\"\n", "line 2 sets no key: \"$Allow_ad=\"1\"\"", "letter case"},
        {"$allow_adx=\"1\"\n$allow_filt=\"1\"\n", "line 2 sets no key", "key followed by a letter"},
        {"$allow_ad=\"1\"\n$allow_ad=\"0\"\n", "line 3: $allow_ad is set again (first on line 2); the last one counts",
         "key given twice"},
        {"$allow_ad=\"yes\"\n", "line 2: $allow_ad: the value \"yes\" is not a number; it is taken as 0", "word for a switch"},
        {"$allow_ad=\"1\"\n" + std::string(10300, ' ') + "\n", "line 3 is longer than 10239 bytes", "long line"},
        {"$trusted_proxy_list=\"10.0.0.0/8,10.0.0.300\"\n",
         "$trusted_proxy_list: the entry \"10.0.0.300\" is ignored (not an address or range)", "bad address"},
        {"$ipv6_client_prefix=\"129\"\n", "$ipv6_client_prefix: the entry \"129\" is ignored (prefix out of range)",
         "prefix beyond 128"},
    };
    for (const TrapCase& c : cases) {
        ModulesFolder folder;
        // Without a method list Quillgate refuses every request: an error.
        folder.write("system.ini", METHODS + c.ini);
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check_status(check), CHECK_WARNINGS) << c.why << "\n" << check.report;
        EXPECT_NE(check.report.find(c.warning), std::string::npos) << c.why << "\n" << check.report;
    }
}

// Each case starts from the clean folder and spoils a single data file, so any warning comes from
// that file.
TEST(ConfigCheck, DataFileTraps) {
    const struct {
        const char* file;
        std::string bytes;
        const char* warning;
        const char* why;
    } cases[] = {
        {"injection.txt", "union\nselect", "the last line has no line end, so its last byte is lost (\"select\" is loaded as \"selec\")",
         "last line without LF"},
        {"injection.txt", "union\n\nselect\n", "injection words, line 2 is empty", "empty word"},
        {"injection.txt", std::string(300, 'x') + "\n", "injection words, line 1 is longer than 253 bytes", "split line"},
        {"ccurl.txt", "http://localhost/a.htm,100\n/b.htm,100\n", "listed URLs, line 2: \"/b.htm,100\" lists nothing",
         "not an http URL"},
        {"ad.txt", std::string(12000, 'a'), "advertisement: 12000 bytes; only the first 10240", "ad cut"},
    };
    for (const auto& c : cases) {
        ModulesFolder folder;
        write_clean_files(folder);
        folder.write("system.ini", CLEAN_INI);
        folder.write(c.file, c.bytes);
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check_status(check), CHECK_WARNINGS) << c.why << "\n" << check.report;
        EXPECT_NE(check.report.find(c.warning), std::string::npos) << c.why << "\n" << check.report;
    }

    ModulesFolder folder;
    write_clean_files(folder);
    folder.write("system.ini", CLEAN_INI);
    // Both long words are 14 bytes; the check warns of any word over 12 bytes, and it shows the
    // non-ASCII word converted to UTF-8 while giving its length in stored bytes.
    folder.write_dictionary("dict.dat", {"abc", "abcdefghijklmn", "\xd6\xd0\xce\xc4\xd6\xd0\xce\xc4\xd6\xd0\xce\xc4\xd6\xd0"});
    const ConfigCheck check = check_modules_folder(folder.path());
    EXPECT_EQ(check_status(check), CHECK_WARNINGS) << check.report;
    EXPECT_NE(check.report.find("the word \"abcdefghijklmn\" (14 bytes) is longer than 12 bytes and can never match"),
              std::string::npos)
        << check.report;
    // Words are shown in UTF-8: "中文中文中文中".
    EXPECT_NE(check.report.find("\"\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\" (14 bytes)"),
              std::string::npos)
        << check.report;
}

// A folder the modules do not start from, a file saved as UTF-16 and a
// dictionary that is a plain list each give one clear error.
TEST(ConfigCheck, OneClearErrorForTheWrongFolderOrFile) {
    {
        // Without Quillgate.so the folder gives exactly one error; Quillgate.dll in its place
        // makes it clean again.
        ModulesFolder folder;
        write_clean_files(folder);
        folder.write("system.ini", CLEAN_INI);
        std::remove((folder.path() + "Quillgate.so").c_str());
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check.errors, 1) << check.report;
        EXPECT_NE(check.report.find("no Quillgate.so (or Quillgate.dll) in"), std::string::npos) << check.report;
        folder.write("Quillgate.dll", "module");
        EXPECT_EQ(check_status(check_modules_folder(folder.path())), CHECK_CLEAN) << "the Windows modules folder";
    }
    {
        ModulesFolder folder;
        // FF FE and then each character followed by a NUL: the file gives one error and no
        // warnings.
        std::string utf16 = "\xff\xfe";
        for (char c : CLEAN_INI) utf16 += std::string(1, c) + '\0';
        folder.write("system.ini", utf16);
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check.errors, 1) << check.report;
        EXPECT_EQ(check.warnings, 0) << check.report;
        EXPECT_NE(check.report.find("it is UTF-16"), std::string::npos) << check.report;
    }
    {
        ModulesFolder folder;
        write_clean_files(folder);
        folder.write("system.ini", CLEAN_INI);
        // A word list written as plain lines, without write_dictionary's scrambling, is an error
        // whose message names the command that writes a dictionary file.
        folder.write("dict.dat", "abc\n\xd6\xd0\xce\xc4\n");
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check_status(check), CHECK_ERRORS) << check.report;
        EXPECT_NE(check.report.find("is a plain word list, not a dictionary file; write it with quilldict encode "
                                    "words.txt dict.dat"),
                  std::string::npos)
            << check.report;
    }
}

// Each case writes the clean data files, then the given system.ini and possibly takes one data
// file away. A missing file counts as an error when its feature is on and only as a warning when
// it is not; a misspelt key named in the message gets a "did you mean" hint for the key it
// resembles.
TEST(ConfigCheck, FilesTheModulesCannotStartWith) {
    const struct {
        std::string ini;          // "" writes no system.ini
        const char* remove;       // a data file taken away, or nullptr
        int status;
        const char* message;
        const char* why;
    } cases[] = {
        {"", nullptr, CHECK_ERRORS, "cannot read", "no system.ini"},
        {std::string("\xff\xfe$\0a\0l\0l\0o\0w\0_\0a\0d\0", 20), nullptr, CHECK_ERRORS,
         "it is UTF-16", "saved as Unicode"},
        {std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20), nullptr, CHECK_ERRORS,
         "not a text file", "binary file"},
        {"# nothing but comments\n; allow_ad=1\n", nullptr, CHECK_ERRORS, "no line of system.ini sets a key",
         "nothing set"},
        {CLEAN_INI, "dict.dat", CHECK_ERRORS, "dictionary (both modules): cannot open", "dictionary missing, filter on"},
        {CLEAN_INI, "injection.txt", CHECK_ERRORS, "injection words: cannot open", "injection list missing"},
        {CLEAN_INI, "ad.txt", CHECK_ERRORS, "advertisement: cannot open", "ad missing"},
        {METHODS + "$filt_dict_file_path=\"dict.dat\"\n$allow_ad=\"0\"\n", "dict.dat", CHECK_WARNINGS,
         "dictionary (both modules): cannot open", "missing but not switched on"},
        // Settings with which Quillgate would refuse every client.
        {METHODS + "$allow_anti_ddos_cc=\"1\"\n$ddos_site_pagecont=\"20\"\n$ddos_site_interval=\"10\"\n", nullptr,
         CHECK_ERRORS, "$ddos_site_pagecount is 0 (missing, zero or negative; 1 or more is needed) while "
         "$allow_anti_ddos_cc is on: the page-flood rule is off, the repeat rule stays on (line 3 writes "
         "$ddos_site_pagecont: did you mean $ddos_site_pagecount?)", "page count misspelt"},
        {METHODS + "$allow_anti_ddos_cc=\"1\"\n$ddos_site_pagecount=\"-5\"\n$ddos_site_interval=\"10\"\n", nullptr,
         CHECK_ERRORS, "$ddos_site_pagecount is -5", "negative page count"},
        {METHODS + "$allow_anti_ddos_cc=\"1\"\n$ddos_site_pagecount=\"20\"\n", nullptr, CHECK_ERRORS,
         "$ddos_site_interval is 0", "no interval"},
        {"$allow_request_method=\"\"\n", nullptr, CHECK_ERRORS, "$allow_request_method names no method",
         "empty method list"},
        {"$allow_ad=\"0\"\n$allow_requestmethod=\"GET\"\n", nullptr, CHECK_ERRORS,
         "$allow_request_method is not set: Quillgate refuses every request (write $allow_request_method=\"GET,POST,HEAD\") "
         "(line 2 writes $allow_requestmethod: did you mean $allow_request_method?)", "no method list"},
        {METHODS + "$allow_download_control=\"1\"\n$download_count_per_ip=\"0\"\n", nullptr, CHECK_WARNINGS,
         "$download_count_per_ip is 0 while $allow_download_control is on: every download", "no download allowed"},
        {METHODS + "$allow_filt=\"1\"\n", nullptr, CHECK_WARNINGS, "$allow_filt is on but Quillgate names no dictionary",
         "switch without a file"},
    };
    for (const auto& c : cases) {
        ModulesFolder folder;
        write_clean_files(folder);
        // An empty ini writes no system.ini at all, which gives "cannot read".
        if (!c.ini.empty()) folder.write("system.ini", c.ini);
        if (c.remove) std::remove((folder.path() + c.remove).c_str());
        const ConfigCheck check = check_modules_folder(folder.path());
        EXPECT_EQ(check_status(check), c.status) << c.why << "\n" << check.report;
        EXPECT_NE(check.report.find(c.message), std::string::npos) << c.why << "\n" << check.report;
    }
}

// Runs the program through the shell with stdout and stderr both sent to a temporary file, reads
// that file into *out and deletes it. Returns the exit status, or -1 when the program did not exit
// normally. Arguments are pasted in as given, so callers quote paths themselves.
int run_tool(const std::string& arguments, std::string* out) {
    const std::string out_path = testing::TempDir() + "quillcheck_test_out_" + std::to_string(getpid());
    const int raw = std::system(("'" + TOOL + "' " + arguments + " >'" + out_path + "' 2>&1").c_str());
    std::ifstream in(out_path, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(out_path.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Exit status 0 means clean, 1 warnings, and 2 a missing folder, no argument or an unknown option;
// --help also exits with 0. With --quiet a clean folder prints only the counts line.
TEST(QuillcheckProgram, ExitStatusAndOptions) {
    ModulesFolder folder;
    write_clean_files(folder);
    folder.write("system.ini", CLEAN_INI);
    std::string out;
    EXPECT_EQ(run_tool("'" + folder.path() + "'", &out), 0) << out;
    EXPECT_EQ(run_tool("--quiet '" + folder.path() + "'", &out), 0);
    EXPECT_EQ(out, "0 error(s), 0 warning(s)\n");

    folder.write("system.ini", CLEAN_INI + "$allow_ad=\"0\"\n");
    EXPECT_EQ(run_tool("-q '" + folder.path() + "'", &out), 1);
    EXPECT_EQ(out.rfind("Warnings:\n  line 16: $allow_ad comes after line 15", 0), 0u) << out;

    EXPECT_EQ(run_tool("'" + folder.path() + "missing'", &out), 2);
    EXPECT_EQ(run_tool("", &out), 2);
    EXPECT_EQ(run_tool("--bogus x", &out), 2);
    EXPECT_EQ(run_tool("--help", &out), 0);
    for (const char* option : {"--quiet", "--help", "exit status"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
}

}  // namespace
