// The log reader behind quilllog on logs written here byte for byte as the
// modules write them, and the built quilllog program on files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/tool_run.h"
#include "tools/support/gbk_text.h"
#include "tools/support/log_entries.h"
#include "tools/support/log_report.h"

namespace {

const std::string TOOL = QUILL_BINARY_DIR "/tools/quilllog";

// A filter line as write_log puts it on disk: text mode turns "\r\n" into CR CR LF.
std::string bast(const std::string& message) {
    // Builds the line as the filter hands it over, with a quoted MM/DD/YY date, a tab, the message
    // and CR LF. The loop below turns each LF into CR LF, so a line ends "\r\r\n". A message that
    // already ends in "\r\n" leaves an empty "\r\r\n" line after it, and the reader must still
    // give one entry for it.
    std::string line = "Bast:datetime=\"12/14/26 09:05:03\"\t" + message + "\r\n";
    std::string disk;
    for (char c : line) disk += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return disk;
}

// Feeds all bytes in one call, then calls finish so that a last line without a line break still
// becomes an entry. MIXED_LOG ends in such a line.
std::vector<LogEntry> read_all(const std::string& bytes) {
    std::vector<LogEntry> entries;
    LogReader reader;
    reader.feed(bytes, &entries);
    reader.finish(&entries);
    return entries;
}

// Flattens fields in the order entry.fields yields them, as "name=value;" per pair. The expected
// strings in the cases fix that order, for example "detect_only=1;port=4000;path=...", which is
// not alphabetical.
std::string fields_text(const LogEntry& entry) {
    std::string text;
    for (const auto& [name, value] : entry.fields) text += name + "=" + value + ";";
    return text;
}

// One logged message and what the reader must make of it. An empty string means the entry leaves
// that part empty.
struct MessageCase {
    std::string message;  // GBK bytes as logged
    const char* rule;
    const char* event;
    const char* client;
    const char* url;
    const char* fields;
    const char* why;
};

// Each message, wrapped by bast, must give exactly one entry. Messages that look like a rule but
// miss its wording or a value come out as rule and event "unknown", with no client or URL taken
// from them.
TEST(LogReader, TellsEachFilterMessageByItsRule) {
    const MessageCase cases[] = {
        {"access deny! ip=1.2.3.4 url=/a?b=1", "flood", "block", "1.2.3.4", "/a?b=1", "", "window exceeded"},
        {"access deny again! ip=1.2.3.4 url=/a", "flood", "refusal", "1.2.3.4", "/a", "", "still blocked"},
        {"access ok again! ip=1.2.3.4 url=/a", "flood", "release", "1.2.3.4", "/a", "", "let in again"},
        {"access deny cc! count_cc=0 ip=::1 url=/cc.htm", "repeat", "block", "::1", "/cc.htm", "count_cc=0;",
         "listed URL repeated"},
        {"\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc7\xeb\xc7\xf3\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,"
         "\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=5.6.7.8 url=/p",
         "proxy", "refusal", "5.6.7.8", "/p", "", "GBK message"},
        {"\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8OPTIONS\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb"
         "\xc7\xf3! ip=5.6.7.8 url=/m",
         "method", "refusal", "5.6.7.8", "/m", "method=OPTIONS;", "value inside the GBK text"},
        {"post\xca\xfd\xbe\xdd\xb9\xfd\xb4\xf3,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=5.6.7.8 url=/echo",
         "post_size", "refusal", "5.6.7.8", "/echo", "", "declared body too large"},
        {"sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=5.6.7.8 url=/a?id=1 and 1=1", "injection", "refusal",
         "5.6.7.8", "/a?id=1 and 1=1", "", "URL with blanks runs to the end"},
        {"\xb7\xa2\xc9\xfa\xb5\xc1\xc1\xb4.Referer=http://x/ baseurl:/i.gif dummy:/d.htm", "hotlink",
         "refusal", "", "/i.gif", "referer=http://x/;dummy=/d.htm;", "served the dummy"},
        {"\xb5\xc1\xc1\xb4,\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca.Referer= url:/i.gif", "hotlink", "refusal", "",
         "/i.gif", "referer=;", "ended, empty Referer"},
        {"\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4\xb7\xc3\xce\xca.UrlMap-Referer= url:/srv/site/db.mdb", "suffix",
         "refusal", "", "", "referer=;path=/srv/site/db.mdb;", "refused suffix: a file path is no URL"},
        {"reject conn! ip:1.2.3.4 port=4000 path=/srv/a.zip\r\n", "download_cap", "refusal", "1.2.3.4",
         "", "port=4000;path=/srv/a.zip;", "message ends in its own line break"},
        {"release! ip:1.2.3.4 port=4000 conncount=0\r\n", "download_cap", "release", "1.2.3.4", "",
         "port=4000;conncount=0;", "download given back"},
        {"Server status:404 baseurl:/x response content-type:text/html", "response", "response", "", "/x",
         "status=404;content_type=text/html;", "response line"},
        {"fatal error!\r\n", "internal", "error", "", "", "", "internal failure"},
        {"access deny! ip=1.2.3.4 url=/a (detect only)", "flood", "block", "1.2.3.4", "/a", "detect_only=1;",
         "logged, not refused"},
        {"reject conn! ip:1.2.3.4 port=4000 path=/srv/a.zip (detect only)\r\n", "download_cap", "refusal",
         "1.2.3.4", "", "detect_only=1;port=4000;path=/srv/a.zip;", "mark before the line break"},
        {"forwarding chain too long, request ended! ip=10.0.0.2 url=/a", "forwarding_chain", "refusal",
         "10.0.0.2", "/a", "", "padded X-Forwarded-For"},
        {"config entry ignored: $trusted_proxy_list \"10.0.0.300\" (not an address or range)", "startup", "note",
         "", "", "key=$trusted_proxy_list;entry=10.0.0.300;reason=not an address or range;", "bad address entry"},
        {"refusal lines held back! ip=9.9.9.9 count=493 limit=5", "held_back", "refusal", "9.9.9.9", "",
         "count=493;limit=5;", "$refusal_log_limit summary"},
        {"config: $allow_request_method names no method: the method check is off, every method is allowed",
         "startup", "note", "", "", "text=$allow_request_method names no method: the method check is off, every "
         "method is allowed;", "a rule turned off at start-up"},
        {"access denied! ip=1.2.3.4 url=/a", "unknown", "unknown", "", "", "", "near miss is not a rule"},
        {"access deny! ip=1.2.3.4", "unknown", "unknown", "", "", "", "value missing"},
    };
    for (const MessageCase& c : cases) {
        // bast writes the "\r\r\n" form, so this also checks that the CR bytes and the trailing
        // empty line of download_cap messages never yield a second entry.
        const std::vector<LogEntry> entries = read_all(bast(c.message));
        ASSERT_EQ(entries.size(), 1u) << c.why;
        const LogEntry& entry = entries[0];
        // The log name comes from the "Bast" prefix on the line, not from a file name.
        EXPECT_EQ(entry.log, "Bastiel") << c.why;
        // The MM/DD/YY HH:MM:SS date becomes ISO form: 12/14/26 09:05:03 reads as
        // 2026-12-14T09:05:03.
        EXPECT_EQ(entry.time, "2026-12-14T09:05:03") << c.why;
        EXPECT_EQ(entry.rule, c.rule) << c.why;
        EXPECT_EQ(entry.event, c.event) << c.why;
        EXPECT_EQ(entry.client, c.client) << c.why;
        EXPECT_EQ(entry.url, c.url) << c.why;
        EXPECT_EQ(fields_text(entry), c.fields) << c.why;
    }
}

// One log of every line form, as the Windows build leaves it.
const std::string MIXED_LOG =
    bast("access deny! ip=1.2.3.4 url=/a") +
    "datetime=\"12/14/26 09:05:04\" \xb4\xed\xce\xf3 SplitPath() is error:path=ftp://x\r\r\n" +
    std::string("\x00\x01\xff garbage \x1b[2J\r\r\n", 19) +
    "VaruRodo:datetime=\"12/14/26 09:05:05\"\r\r\n\r\r\ntonum=10 curnum=4\r\r\n\r\r\n" +
    "VaruRodo:datetime=\"12/14/26 09:05:06\"\r\r\n\xce\xc4\xbc\xfepost\r\r\n\r\r\n" +
    "Bast:datetime=\"13/45/26 09:05:07\"\taccess deny! ip=1.2.3.4 url=/a\r\r\n" +
    "VaruRodo:datetime=\"12/14/26 09:05:08\"\r\r\n" + "Bast:datetime=\"12/14/26 09:0";

// MIXED_LOG gives eight entries. The lines that carry no date still become entries, and so does
// the final cut-off line.
TEST(LogReader, ReadsEveryLineFormAndKeepsWhatItCannotRead) {
    const std::vector<LogEntry> entries = read_all(MIXED_LOG);
    // Eight entries: the Bast line, the prefix-less datetime line, the garbage line, the VaruRodo
    // entries at 09:05:05, 09:05:06 and 09:05:08, the month-13 line and the cut-off line.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0].rule, "flood");
    // A line with no log prefix still gets a rule from its text.
    EXPECT_EQ(entries[1].rule, "url_split");
    // raw is the line converted to UTF-8 with its "\r\r\n" ending removed.
    EXPECT_EQ(entries[1].raw, "datetime=\"12/14/26 09:05:04\" \xe9\x94\x99\xe8\xaf\xaf SplitPath() is error:path=ftp://x");
    // Binary bytes and control bytes are shown, escaped, never dropped or passed raw.
    EXPECT_EQ(entries[2].rule, "unknown");
    // Bytes that are neither printable text nor a character are written as \x followed by two
    // uppercase hex digits, so the raw field never holds them as bytes.
    EXPECT_EQ(entries[2].raw, "\\x00\\x01\\xFF garbage \\x1B[2J");
    // An extension entry is its date line and its message line; the empty
    // lines of a message that carries its own line breaks are dropped.
    EXPECT_EQ(entries[3].log, "VaruRodo");
    EXPECT_EQ(entries[3].rule, "form_post");
    EXPECT_EQ(fields_text(entries[3]), "tonum=10;curnum=4;");
    // entry_text joins the date line and the message with a tab into one line. The CR bytes and
    // the empty lines between them are gone.
    EXPECT_EQ(entry_text(entries[3]), "VaruRodo:datetime=\"12/14/26 09:05:05\"\ttonum=10 curnum=4");
    EXPECT_EQ(entries[4].message, "\xe6\x96\x87\xe4\xbb\xb6post");  // "文件post" in UTF-8
    EXPECT_EQ(entries[4].rule, "multipart");
    // Month 13 is no date: the line stays whole, as an unknown one.
    EXPECT_EQ(entries[5].rule, "unknown");
    // A date that does not parse leaves time empty rather than guessed.
    EXPECT_EQ(entries[5].time, "");
    // A date line with no message left at the end, then a cut-off last line.
    EXPECT_EQ(entries[6].log, "VaruRodo");
    // A VaruRodo date line followed only by another entry's line still makes an entry, with an
    // empty message.
    EXPECT_EQ(entries[6].message, "");
    EXPECT_EQ(entries[7].rule, "unknown");
    // The partial line is kept in raw exactly as read.
    EXPECT_EQ(entries[7].raw, "Bast:datetime=\"12/14/26 09:0");
}

// Feeding the log one byte at a time must give the same entries as feeding it whole. The reader
// has to hold a partial line, and a VaruRodo date line waiting for its message, across feed calls.
TEST(LogReader, PiecesGiveTheSameEntriesAsTheWhole) {
    // quilllog --follow reads whatever the writer has flushed, cut anywhere.
    const std::vector<LogEntry> whole = read_all(MIXED_LOG);
    std::vector<LogEntry> pieces;
    LogReader reader;
    // The view points at a loop variable that changes on the next turn, so the reader may not keep
    // the view itself between calls.
    for (char byte : MIXED_LOG) reader.feed(std::string_view(&byte, 1), &pieces);
    reader.finish(&pieces);
    ASSERT_EQ(pieces.size(), whole.size());
    // entry_json writes time, log, rule, event, client, url, fields, message and raw. Equal JSON
    // therefore means every one of those parts matches.
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(entry_json(pieces[i]), entry_json(whole[i])) << i;
}

// display_text turns logged bytes into text that can be shown. It reads GBK, keeps text that is
// already UTF-8, and writes every byte it cannot show as \xNN.
TEST(GbkText, DisplayForms) {
    const struct {
        std::string bytes;
        std::string shown;
        const char* why;
    } cases[] = {
        {"\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87", "GBK characters"},
        {"\xd6 abc", "\\xD6 abc", "a lead byte without its pair keeps the ASCII after it"},
        {"\xd6\x61", "\xe8\xac\x85", "an ASCII letter can be a trail byte"},
        {"\x80", "\\x80", "the C1 control 0x80 of GBK shown as its byte"},
        {"\xe4\xb8\xad\xc2\x9b", "\xe4\xb8\xad\\xC2\\x9B", "a C1 control in UTF-8 shown as bytes"},
        {"/\xe4\xb8\xad", "/\xe4\xb8\xad", "a URL the client sent in UTF-8 stays UTF-8"},
        {"a\tb\x1b[0m\x7f", "a\tb\\x1B[0m\\x7F", "tab kept, escape and DEL shown"},
        {"\xff\xfe", "\\xFF\\xFE", "bytes of no character"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.bytes), c.shown) << c.why;
}

TEST(LogJson, StringsAreSafeJsonAndSafeInsideAScriptElement) {
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    const std::string script = json_string("</script><img src=x onerror=alert(1)>&");
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find('>'), std::string::npos);
    EXPECT_EQ(script.find('&'), std::string::npos);

    // A method message whose URL holds quotes. The quotes must come out escaped in url, in message
    // and in raw.
    const std::vector<LogEntry> entries = read_all(bast("\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8PUT\xb2\xbb\xb1\xbb"
                                                        "\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! "
                                                        "ip=1.2.3.4 url=/\"q\""));
    ASSERT_EQ(entries.size(), 1u);
    // Keys come out in a fixed order. message and raw are UTF-8, and raw keeps the "Bast:" prefix
    // and its tab (as \t) but not the CR bytes.
    EXPECT_EQ(entry_json(entries[0]),
              "{\"time\":\"2026-12-14T09:05:03\",\"log\":\"Bastiel\",\"rule\":\"method\","
              "\"event\":\"refusal\",\"client\":\"1.2.3.4\",\"url\":\"/\\\"q\\\"\","
              "\"fields\":{\"method\":\"PUT\"},"
              "\"message\":\"\xe8\xaf\xb7\xe6\xb1\x82\xe6\x96\xb9\xe6\xb3\x95PUT\xe4\xb8\x8d\xe8\xa2\xab"
              "\xe5\x85\x81\xe8\xae\xb8,\xe7\xbb\x88\xe6\xad\xa2\xe8\xaf\xb7\xe6\xb1\x82! ip=1.2.3.4 "
              "url=/\\\"q\\\"\",\"raw\":\"Bast:datetime=\\\"12/14/26 09:05:03\\\"\\t\xe8\xaf\xb7\xe6\xb1\x82"
              "\xe6\x96\xb9\xe6\xb3\x95PUT\xe4\xb8\x8d\xe8\xa2\xab\xe5\x85\x81\xe8\xae\xb8,\xe7\xbb\x88"
              "\xe6\xad\xa2\xe8\xaf\xb7\xe6\xb1\x82! ip=1.2.3.4 url=/\\\"q\\\"\"}");
}

// Only refusals are counted. Three "deny again" lines count as flood and the injection line counts
// once. The "ok again" release and the response line add nothing to the totals.
TEST(LogReport, CountsRefusalsPerRuleClientAndBucket) {
    std::string log;
    for (int i = 0; i < 3; ++i) log += bast("access deny again! ip=9.9.9.9 url=/a");
    log += bast("access ok again! ip=9.9.9.9 url=/a");
    log += "Bast:datetime=\"12/14/26 11:30:00\"\tsql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=8.8.8.8 url=/q\r\r\n";
    log += bast("Server status:200 baseurl:/ response content-type:text/html");
    const std::string data = report_data_json({{"Bastiel.log", read_all(log)}});
    EXPECT_NE(data.find("\"totals\":{\"flood\":3,\"injection\":1}"), std::string::npos) << data;
    // 09:05 to 11:30 in 30 buckets of 5 minutes: the first and the last hold the refusals.
    EXPECT_NE(data.find("\"bucket_seconds\":300"), std::string::npos) << data;
    // Each rule has 30 bucket counts. The loop builds the first 29, and the last is appended in
    // the finds below. The injection at index 29 fits buckets that start at 09:05:00: (11:30:00 −
    // 09:05:00) / 300 = 29. Counting from 09:05:03 would give 8697 / 300, which falls in bucket
    // 28.
    std::string flood = "\"flood\":[3", injection = "\"injection\":[0";
    for (int i = 1; i < 29; ++i) flood += ",0", injection += ",0";
    EXPECT_NE(data.find(flood + ",0]"), std::string::npos) << data;
    EXPECT_NE(data.find(injection + ",1]"), std::string::npos) << data;
    // Clients come in descending order of their refusal count, each with a breakdown by rule.
    EXPECT_NE(data.find("\"clients\":[[\"9.9.9.9\",3,{\"flood\":3}],[\"8.8.8.8\",1,{\"injection\":1}]]"),
              std::string::npos)
        << data;
    // No "access deny!" line appears, so there are no blocks. The "ok again" line is the one
    // release.
    EXPECT_NE(data.find("\"blocks\":0,\"releases\":1"), std::string::npos) << data;
}

// A summary of $refusal_log_limit counts as the refusals it stands for.
TEST(LogReport, HeldBackLinesCountTheirRefusals) {
    std::string log;
    for (int i = 0; i < 5; ++i) log += bast("access deny again! ip=9.9.9.9 url=/a");
    log += bast("refusal lines held back! ip=9.9.9.9 count=40000 limit=5");
    // The summary line counts as its count of 40000 refusals and is credited to its client: 5 +
    // 40000 = 40005. Every line shares one timestamp, so held_back has a single bucket.
    const std::string data = report_data_json({{"Bastiel.log", read_all(log)}});
    EXPECT_NE(data.find("\"totals\":{\"flood\":5,\"held_back\":40000}"), std::string::npos) << data;
    EXPECT_NE(data.find("\"clients\":[[\"9.9.9.9\",40005,"), std::string::npos) << data;
    EXPECT_NE(data.find("\"held_back\":[40000]"), std::string::npos) << data;
}

// site_url_of gives the URL of a file below the site folder, or "" when the file is not below it.
// A trailing separator on the root does not matter, nor does the form of the separator.
// Drive-letter roots compare without regard to letter case, and Linux roots compare with it.
TEST(LogEntries, SiteUrlOfAFileBelowTheSiteFolder) {
    struct Case {
        const char* path;
        const char* root;
        const char* url;
    };
    const Case cases[] = {
        {"/srv/www/data/site.mdb", "/srv/www", "/data/site.mdb"},
        {"/srv/www/data/site.mdb", "/srv/www/", "/data/site.mdb"},
        {"/srv/wwwx/site.mdb", "/srv/www", ""},   // a longer name is another folder
        {"/srv/www", "/srv/www", ""},             // the folder itself
        {"/Srv/www/a.zip", "/srv/www", ""},       // letter case counts on Linux
        {"/srv/www/a.zip", "", ""},
        {"/srv/www/a.zip", "/", "/srv/www/a.zip"},
        {"C:\\inetpub\\wwwroot\\data\\site.mdb", "c:\\InetPub\\wwwroot", "/data/site.mdb"},
        {"C:\\inetpub\\wwwroot\\data\\site.mdb", "C:/inetpub/wwwroot/", "/data/site.mdb"},
        {"D:\\inetpub\\wwwroot\\a.zip", "C:\\inetpub\\wwwroot", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(site_url_of(c.path, c.root), c.url) << c.path << " in " << c.root;
}

// The slice of `page` from the element with `id` to the end of that table.
std::string table_of(const std::string& page, const std::string& id) {
    // The slice ends at the first "</table>" after the start tag. If there is none, npos − from is
    // huge, and substr returns the rest of the page.
    const size_t from = page.find("<table id=\"" + id + "\">");
    if (from == std::string::npos) return "";
    return page.substr(from, page.find("</table>", from) - from);
}

// The page carries its figures as tables and charts written here, with no
// script to run; files the filter names by their path are shown by URL
// below --root and apart from the URLs otherwise; log text is only text.
TEST(LogReport, PageShowsItsTablesWithoutAScriptAndNoFilePathAmongTheUrls) {
    std::string log;
    for (int i = 0; i < 3; ++i) log += bast("access deny again! ip=9.9.9.9 url=/a");
    log += bast("sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=8.8.8.8 url=/q?<script>x</script>");
    log += bast("\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4\xb7\xc3\xce\xca.UrlMap-Referer= url:/srv/www/data/site.mdb");
    log += bast("reject conn! ip:7.7.7.7 port=4000 path=/srv/www/files/a.zip\r\n");
    log += bast("reject conn! ip:7.7.7.7 port=4001 path=/elsewhere/b.zip\r\n");

    std::vector<LogEntry> entries = read_all(log);
    const std::string plain = build_report({{"Bastiel.log", entries}});
    // Gives each file-path entry below /srv/www its URL, changing the entries in place. The second
    // report is then built from the changed entries.
    for (LogEntry& entry : entries) give_file_its_url(&entry, "/srv/www");
    const std::string rooted = build_report({{"Bastiel.log", entries}});

    for (const std::string& page : {plain, rooted}) {
        // One script element, the figures as data; nothing that runs.
        EXPECT_EQ(page.find("<script"), page.rfind("<script"));
        EXPECT_NE(page.find("<script type=\"application/json\" id=\"report-data\">"), std::string::npos);
        const std::string rules = table_of(page, "rules");
        for (const char* row : {"flood</td><td class=\"n\">3<", "injection</td><td class=\"n\">1<",
                                "suffix</td><td class=\"n\">1<", "download_cap</td><td class=\"n\">2<"}) {
            EXPECT_NE(rules.find(row), std::string::npos) << row << "\n" << rules;
        }
        const std::string clients = table_of(page, "clients");
        EXPECT_NE(clients.find("<td class=\"text\">9.9.9.9</td><td class=\"n\">3</td><td>flood 3</td>"),
                  std::string::npos) << clients;
        // Both scales, one bar per rule and bucket; the log scale is not
        // needed for 3 to 1.
        EXPECT_NE(page.find("<svg id=\"chart-linear\""), std::string::npos);
        EXPECT_NE(page.find("<svg id=\"chart-log\""), std::string::npos);
        // Without "checked": a spread of 3 to 1 opens the chart on the linear scale.
        EXPECT_NE(page.find("<input type=\"checkbox\" id=\"log-scale\">"), std::string::npos);
        // Markup from the log is text.
        EXPECT_NE(page.find("/q?&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
        EXPECT_EQ(page.find("<script>x"), std::string::npos);
    }
    // Without a root, the refused file paths stay in the paths table and never appear as URLs.
    const std::string urls = table_of(plain, "urls"), paths = table_of(plain, "paths");
    EXPECT_EQ(urls.find("/srv/"), std::string::npos) << urls;
    EXPECT_NE(paths.find(">/srv/www/data/site.mdb</td><td class=\"n\">1<"), std::string::npos) << paths;
    EXPECT_NE(paths.find(">/srv/www/files/a.zip</td><td class=\"n\">1<"), std::string::npos) << paths;

    const std::string rooted_urls = table_of(rooted, "urls");
    EXPECT_NE(rooted_urls.find(">/data/site.mdb</td><td class=\"n\">1<"), std::string::npos) << rooted_urls;
    EXPECT_NE(rooted_urls.find(">/files/a.zip</td><td class=\"n\">1<"), std::string::npos) << rooted_urls;
    // With the root given, both files below /srv/www are shown by URL, so the folder's path no
    // longer appears anywhere on the page.
    EXPECT_EQ(rooted.find("/srv/www"), std::string::npos);
    // A file outside the site folder stays apart, by its path.
    EXPECT_NE(table_of(rooted, "paths").find(">/elsewhere/b.zip<"), std::string::npos);
}

// A rule a hundred times another's count opens the chart on the log scale,
// where the small one's bar has a height to see.
TEST(LogReport, WideSpreadOpensTheLogScale) {
    // 300 flood refusals against one injection: a spread of 300 to 1.
    std::string log;
    for (int i = 0; i < 300; ++i) log += bast("access deny again! ip=9.9.9.9 url=/a");
    log += bast("sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=8.8.8.8 url=/q");
    const std::string page = build_report({{"Bastiel.log", read_all(log)}});
    EXPECT_NE(page.find("<input type=\"checkbox\" id=\"log-scale\" checked>"), std::string::npos);
    // Finds the chart's svg element, then the first injection bar after it, then that bar's height
    // attribute. The + 8 skips the eight characters of height=".
    const auto injection_height = [&page](const char* chart) {
        const size_t svg = page.find(std::string("<svg id=\"") + chart + "\"");
        const size_t bar = page.find("data-rule=\"injection\"", svg);
        const size_t height = page.find("height=\"", bar) + 8;
        return std::stod(page.substr(height, page.find('"', height) - height));
    };
    // On the linear scale, 1 out of 300 gives the injection bar a height below one unit.
    EXPECT_LT(injection_height("chart-linear"), 1.0);
    EXPECT_GT(injection_height("chart-log"), 20.0);
}

// ---- the program --------------------------------------------------------------

std::string temp_path(const std::string& name) {
    // The process id keeps files of test runs going on at the same time apart.
    return testing::TempDir() + "quilllog_test_" + std::to_string(getpid()) + "_" + name;
}

// Adds `content` at the end of `path`, as a writer that keeps its log open does.
void append_file(const std::string& path, const std::string& content) {
    // Opening in append mode puts the bytes at the current end of the file, whatever was written
    // there before.
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

ToolRun run(const std::string& arguments) { return run_tool(TOOL, arguments); }

// One missing file makes the exit status 1, but the readable log is still printed. Its entry is
// shown as a single line ending in LF, with the CR bytes gone.
TEST(QuilllogProgram, MissingLogIsReportedAndTheOthersAreStillShown) {
    const std::string log = temp_path("Bastiel.log");
    write_file(log, bast("access deny! ip=1.2.3.4 url=/a"));
    const ToolRun result = run("'" + temp_path("absent.log") + "' '" + log + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot read"), std::string::npos);
    EXPECT_EQ(result.out, "Bast:datetime=\"12/14/26 09:05:03\"\taccess deny! ip=1.2.3.4 url=/a\n");

    const ToolRun json = run("--json '" + log + "'");
    EXPECT_EQ(json.status, 0);
    // rfind(prefix, 0) == 0 means the output starts with that prefix.
    EXPECT_EQ(json.out.rfind("{\"time\":\"2026-12-14T09:05:03\",\"log\":\"Bastiel\",\"rule\":\"flood\"", 0), 0u);
    std::remove(log.c_str());
}

// --root names the site folder as it is here: the server's own form of it
// (absolute, without "..") is what the log's paths begin with.
TEST(QuilllogProgram, RootGivesARefusedFileItsUrl) {
    const std::string site = temp_path("site");
    // Creates site/data so that the "/data/.." given below names a real folder.
    ASSERT_EQ(system(("mkdir -p '" + site + "/data'").c_str()), 0);
    const std::string log = temp_path("root.log");
    write_file(log, bast("\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4\xb7\xc3\xce\xca.UrlMap-Referer= url:" + site +
                         "/data/site.mdb"));
    // Passes --root with "=" here and as a separate argument for the report, so both spellings are
    // checked.
    const ToolRun json = run("--json --root='" + site + "/data/..' '" + log + "'");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"url\":\"/data/site.mdb\""), std::string::npos) << json.out;
    const ToolRun report = run("report --root '" + site + "' '" + log + "' -o '" + log + ".html'");
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(read_file(log + ".html").find(">/data/site.mdb</td>"), std::string::npos);
    // An empty --root is a usage error, with exit status 2.
    EXPECT_EQ(run("--root '' x.log").status, 2);
    std::remove(log.c_str());
    std::remove((log + ".html").c_str());
    ASSERT_EQ(system(("rm -rf '" + site + "'").c_str()), 0);
}

// Every one of these argument lists must end with status 2. Help must name each option it accepts.
TEST(QuilllogProgram, UsageErrors) {
    for (const char* arguments : {"", "--bogus x.log", "report x.log", "report --json x.log -o r.html",
                                  "x.log -o r.html", "--follow -"}) {
        EXPECT_EQ(run(arguments).status, 2) << arguments;
    }
    const ToolRun help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--json", "--follow", "report", "--output", "--root", "--help"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// Waits (at most 10 s) until `path` holds `text`.
bool wait_for_text(const std::string& path, const std::string& text) {
    // 200 tries at 50 ms each: at most 10 s.
    for (int i = 0; i < 200; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(QuilllogProgram, FollowKeepsReadingThroughTruncationAndReplacement) {
    const std::string log = temp_path("follow.log"), out = temp_path("follow.out");
    write_file(log, bast("access deny! ip=1.1.1.1 url=/first"));
    // The child runs quilllog --follow on its own, and the parent goes on writing to the log.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard output goes to the out file, which the parent polls with
        // wait_for_text.
        freopen(out.c_str(), "wb", stdout);
        freopen("/dev/null", "wb", stderr);
        execl(TOOL.c_str(), TOOL.c_str(), "--follow", log.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the child without running the exit handlers
        // and stdio flushing it shares with the test process.
        _exit(127);
    }
    EXPECT_TRUE(wait_for_text(out, "url=/first"));
    // An entry written in two pieces comes out once, whole.
    const std::string second = bast("access deny! ip=2.2.2.2 url=/second");
    // The first 20 bytes end inside the date, so the follower sees an incomplete line.
    append_file(log, second.substr(0, 20));
    // The pause gives the follower time to read the partial piece. The entry must then be joined
    // with the rest, not printed twice or cut.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    append_file(log, second.substr(20));
    EXPECT_TRUE(wait_for_text(out, "url=/second"));
    // logrotate's copytruncate: the same file starts again from nothing.
    write_file(log, bast("access ok again! ip=3.3.3.3 url=/third"));
    EXPECT_TRUE(wait_for_text(out, "url=/third"));
    // Rotation by renaming: a new file takes the name.
    std::rename(log.c_str(), (log + ".1").c_str());
    write_file(log, bast("access ok again! ip=4.4.4.4 url=/fourth"));
    EXPECT_TRUE(wait_for_text(out, "url=/fourth"));
    // The follower runs until stopped. waitpid collects the child before its output is read.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);

    const std::string shown = read_file(out);
    // Each URL must appear exactly once, as a whole line ending in LF. A second find from just
    // past the first hit catches any entry shown twice.
    for (const char* url : {"/first", "/second", "/third", "/fourth"}) {
        const std::string needle = std::string("url=") + url + "\n";
        const size_t at = shown.find(needle);
        EXPECT_NE(at, std::string::npos) << url;
        EXPECT_EQ(shown.find(needle, at + 1), std::string::npos) << url << " shown twice";
    }
    std::remove(log.c_str());
    std::remove((log + ".1").c_str());
    std::remove(out.c_str());
}

}  // namespace
