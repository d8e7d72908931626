/*
 * Turns the entries read from one or more logs into one self-contained HTML report page, and into
 * the same figures as JSON. gather makes a single pass over every source's entries and fills a
 * Figures value: counts, per-rule totals, top clients, URLs and server paths, block and release
 * events, hourly counts and the chart's time buckets. figures_json and page_body only read that
 * value, and build_report runs gather once and feeds both, so the page's tables and its embedded
 * JSON agree. Refused requests are summed by weight from refusals_counted, not by entry, so one
 * summary entry can stand for many refusals.
 */
#include "tools/support/log_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

namespace {

// How many rows the client, URL and server-path tables keep after sorting by total.
constexpr size_t TOP_COUNT = 20;
// Only the last this many block and release events are listed; the block and release counts still
// cover all of them.
constexpr size_t BLOCK_EVENTS_SHOWN = 200;
// Number of single clock hours kept in the busiest-hours table.
constexpr size_t BUSIEST_SHOWN = 10;
// Only the first this many unrecognised lines are kept for display, in input order; the unknown
// count still covers every one.
constexpr size_t UNKNOWN_SHOWN = 50;
// Bound for choose_bucket_seconds, which picks the smallest step that gives fewer than this many
// whole steps in the span.
constexpr int64_t MAX_BUCKETS = 72;
// The chart starts on a log scale when the largest rule's count is at least
// this many times the smallest one's: on a linear scale the small one would
// be a sliver or nothing.
constexpr int64_t LOG_SCALE_SPREAD = 100;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so January and February belong to the year before and the leap
    // day falls at the end of the counted year; 2009-02-10 is worked as month 11 of 2008.
    y -= m <= 2;
    // Eras of 400 years of 146097 days each; the 399 makes the division round down for negative
    // years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    // Year within the era, 0..399.
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0..365: (153*mp+2)/5 gives the days before month mp. For April
    // 3, mp is 1, (153+2)/5 is 31, plus d-1 = 2 gives 33.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Day of the era, adding a leap day every fourth year less the century years that are not leap
    // years.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so 1970-01-01 gives 0: era 4
    // contributes 584388 and its day of era is 135080.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: shifts day 0 to 0000-03-01 so leap days fall at the end of each
// March-based year.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    // Subtracting 146096 before dividing makes days before 0000-03-01 fall in the era below.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The subtractions take out the leap days (one per 1460 days, given back per 36524 and once
    // more at the era's last day), so a plain division by 365 yields the year of the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // March-based month 0..11, inverting the (153*mp+2)/5 table of days before each month; 10 and
    // 11 are January and February, hence the year bump for m <= 2 below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// Seconds of "YYYY-MM-DDTHH:MM:SS" counted as if it were UTC: the logs carry
// local time without a zone, and the report keeps it as written.
int64_t seconds_of(const std::string& time) {
    int y, mo, d, h, mi, s;
    // Any text that does not give all six numbers returns -1, which gather counts as an entry
    // without a time; the fields' ranges are not checked.
    if (sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    // 2009-04-03T21:05:03 gives 14337 days times 86400, plus 21*3600 + 5*60 + 3 = 75903.
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

// Formats seconds from seconds_of back as YYYY-MM-DD HH:MM, dropping the seconds; bucket and hour
// starts are whole minutes since every step is a multiple of 60.
std::string time_label(int64_t seconds) {
    int y;
    unsigned m, d;
    civil_from_days(seconds / 86400, &y, &m, &d);
    const int64_t in_day = seconds % 86400;
    char text[32];
    snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", y, m, d, static_cast<int>(in_day / 3600),
             static_cast<int>(in_day % 3600 / 60));
    return text;
}

// The first fixed step that fits fewer than MAX_BUCKETS whole steps into the span between the
// first and last refusal. A 10-hour span of 36000 s gives 600 at 60 and 120 at 300, both too many,
// then 60 at 600, so ten-minute buckets.
int64_t choose_bucket_seconds(int64_t span) {
    static const int64_t steps[] = {60, 300, 600, 1800, 3600, 3 * 3600, 6 * 3600, 86400, 7 * 86400};
    for (int64_t step : steps) {
        if (span / step < MAX_BUCKETS) return step;
    }
    // Spans too long even for weekly buckets double the week until the count fits.
    int64_t step = 7 * 86400;
    while (span / step >= MAX_BUCKETS) step *= 2;
    return step;
}

// ---- the figures ----------------------------------------------------------------

struct Tally {
    // Refusal weight for one client, URL or path summed over all rules; by_rule splits the same
    // sum, and count_into keeps both in step.
    int64_t total = 0;
    std::map<std::string, int64_t> by_rule;
};

// A Tally together with its name, as one row of a top table; built by top_rows.
struct TopRow {
    std::string name;
    int64_t total;
    std::map<std::string, int64_t> by_rule;
};

// One row of the sources table: the log's name, its entry count, and how many of those have rule
// unknown.
struct SourceCount {
    std::string name;
    int64_t entries;
    int64_t unknown;
};

// Fields of one block or release copied from its entry, so Figures holds no pointers into the
// sources.
struct BlockEvent {
    std::string time, event, rule, client, url;
};

// One clock hour, labelled by its start, with its entry count and refusal weight.
struct BusyHour {
    std::string label;
    int64_t entries;
    int64_t refusals;
};

// Everything the page shows, gathered in one pass over the entries.
struct Figures {
    // One per source, in the order given.
    std::vector<SourceCount> files;
    // Counts over every entry of every source; untimed counts entries whose time is empty or does
    // not parse.
    int64_t entries = 0, unknown = 0, errors = 0, untimed = 0, detect_only = 0;
    // Sums of refusals_counted; its keys are the rules of refused entries, and they fix the
    // series, the colours, the legend and the rules table.
    std::map<std::string, int64_t> totals;  // refused requests by rule
    // Stays 3600 when no refusal has a time; buckets and series are then empty.
    int64_t bucket_seconds = 3600;
    std::vector<std::string> buckets;  // the label of each time bucket
    // Each vector holds one weight per bucket, aligned with buckets.
    std::map<std::string, std::vector<int64_t>> series;  // rule -> refusals per bucket
    std::vector<TopRow> clients, urls;
    // Refusals whose line names the file's path on the server and no URL
    // (no --root given, or a path outside it).
    std::vector<TopRow> paths;
    // Counted over every flood and repeat block or release, before the list is cut to
    // BLOCK_EVENTS_SHOWN.
    int64_t blocks = 0, releases = 0;
    std::vector<BlockEvent> block_events;  // the last BLOCK_EVENTS_SHOWN
    // Indexed by hour of day 0..23 over all days; refusals are summed by weight.
    std::array<int64_t, 24> hour_entries{}, hour_refusals{};
    std::vector<BusyHour> busiest;
    // Log name and raw text of the first UNKNOWN_SHOWN unrecognised entries.
    std::vector<std::pair<std::string, std::string>> unknown_lines;  // log, line
};

// The `limit` names with the highest totals, then by name.
std::vector<TopRow> top_rows(const std::map<std::string, Tally>& tallies, size_t limit) {
    // Copies every tally into a row before sorting, since a map cannot be reordered.
    std::vector<TopRow> rows;
    for (const auto& [name, tally] : tallies) rows.push_back({name, tally.total, tally.by_rule});
    // Equal totals fall back to name order, so the cut below is decided the same way every run.
    std::sort(rows.begin(), rows.end(), [](const TopRow& a, const TopRow& b) {
        if (a.total != b.total) return a.total > b.total;
        return a.name < b.name;
    });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

// Adds weight to the name's total and to its count for the rule; operator[] starts a new name at
// zero.
void count_into(std::map<std::string, Tally>* tallies, const std::string& name, const std::string& rule,
                int64_t weight) {
    Tally& tally = (*tallies)[name];
    tally.total += weight;
    tally.by_rule[rule] += weight;
}

// The entry pointers gathered here point into sources and are only used before this returns;
// everything stored in Figures is a copy.
Figures gather(const std::vector<ReportSource>& sources) {
    Figures f;
    std::map<std::string, Tally> clients, urls, paths;
    // Keyed by the start of the clock hour in seconds, so busiest hours are single hours of a
    // given day, not hours of the day.
    std::map<int64_t, std::pair<int64_t, int64_t>> per_hour;  // hour start -> refusals, entries
    std::vector<const LogEntry*> block_events;
    std::vector<std::pair<int64_t, const LogEntry*>> timed_refusals;

    for (const ReportSource& source : sources) {
        int64_t source_unknown = 0;
        for (const LogEntry& entry : source.entries) {
            ++f.entries;
            // An unknown entry still counts as an entry and still goes through every check below.
            if (entry.rule == "unknown") {
                ++source_unknown;
                if (f.unknown_lines.size() < UNKNOWN_SHOWN) f.unknown_lines.emplace_back(source.name, entry.raw);
            }
            if (entry.event == "error") ++f.errors;
            if (is_detect_only(entry)) ++f.detect_only;
            // No time, or one seconds_of cannot read, gives -1: the entry is left out of the
            // hourly figures and the chart but still counts in totals and the top tables.
            const int64_t at = entry.time.empty() ? -1 : seconds_of(entry.time);
            const bool refusal = is_refusal(entry);
            // 0 when the entry is no refusal, the held-back count of a summary line, else 1.
            const int64_t weight = refusals_counted(entry);
            if (at < 0) {
                ++f.untimed;
            } else {
                // Hour of day of the time as written, since seconds_of reads local time as if it
                // were UTC; 21:05:03 gives 75903 / 3600 = 21.
                const int hour = static_cast<int>(at % 86400 / 3600);
                ++f.hour_entries[hour];
                // Rounds down to the start of the clock hour; every timed entry adds one to
                // second, and refusals add their weight to first.
                auto& slot = per_hour[at - at % 3600];
                ++slot.second;
                if (refusal) {
                    f.hour_refusals[hour] += weight;
                    slot.first += weight;
                    // Kept for the chart, whose time range is only known after the pass.
                    timed_refusals.emplace_back(at, &entry);
                }
            }
            // Only flood and repeat blocks and releases go into the block list, whether they count
            // as refusals or not.
            if ((entry.rule == "flood" || entry.rule == "repeat") &&
                (entry.event == "block" || entry.event == "release")) {
                block_events.push_back(&entry);
            }
            if (!refusal) continue;
            f.totals[entry.rule] += weight;
            // Refusals with no client are pooled under one name, so their weight still shows in
            // the table.
            count_into(&clients, entry.client.empty() ? "(not logged)" : entry.client, entry.rule, weight);
            // A refusal that names a server path and no URL is tallied under the path; one with a
            // URL, or with neither, goes to the URLs, the latter as (not logged).
            const std::string path = field_value(entry, "path");
            if (entry.url.empty() && !path.empty()) {
                count_into(&paths, path, entry.rule, weight);
            } else {
                count_into(&urls, entry.url.empty() ? "(not logged)" : entry.url, entry.rule, weight);
            }
        }
        f.unknown += source_unknown;
        f.files.push_back({source.name, static_cast<int64_t>(source.entries.size()), source_unknown});
    }

    // Refusals over time: one series per rule, in buckets that keep the
    // chart to at most MAX_BUCKETS bars.
    if (!timed_refusals.empty()) {
        // Entries are in log order, not time order, so both ends are searched.
        int64_t first = timed_refusals[0].first, last = first;
        for (const auto& [at, entry] : timed_refusals) {
            first = std::min(first, at);
            last = std::max(last, at);
        }
        f.bucket_seconds = choose_bucket_seconds(last - first);
        // The first bucket starts on a multiple of the bucket length: with 600 s buckets a first
        // refusal at 21:05:03 opens the bucket labelled 21:00.
        const int64_t start = first - first % f.bucket_seconds;
        // Buckets from start through the one holding last; start 21:00 and last 22:05 with 600 s
        // give 3900 / 600 + 1 = 7.
        const int64_t count = (last - start) / f.bucket_seconds + 1;
        for (int64_t i = 0; i < count; ++i) f.buckets.push_back(time_label(start + i * f.bucket_seconds));
        // Every rule in totals gets a zeroed row of that length, so a rule whose refusals all lack
        // a time still has a series; chart_svg looks up each rule of totals in series.
        for (const auto& item : f.totals) f.series[item.first].assign(static_cast<size_t>(count), 0);
        for (const auto& [at, entry] : timed_refusals) {
            // The index is at most count - 1, since every at lies between start and last.
            f.series[entry->rule][static_cast<size_t>((at - start) / f.bucket_seconds)] += refusals_counted(*entry);
        }
    }

    f.clients = top_rows(clients, TOP_COUNT);
    f.urls = top_rows(urls, TOP_COUNT);
    f.paths = top_rows(paths, TOP_COUNT);

    // Times share one fixed text format, so comparing them as strings orders them in time; the
    // stable sort keeps equal times in log order.
    std::stable_sort(block_events.begin(), block_events.end(),
                     [](const LogEntry* a, const LogEntry* b) { return a->time < b->time; });
    // Counted before the list is cut, so blocks and releases cover all events.
    for (const LogEntry* entry : block_events) (entry->event == "block" ? f.blocks : f.releases)++;
    // Drops the oldest, keeping the last BLOCK_EVENTS_SHOWN by time.
    if (block_events.size() > BLOCK_EVENTS_SHOWN) {
        block_events.erase(block_events.begin(),
                           block_events.end() - static_cast<std::ptrdiff_t>(BLOCK_EVENTS_SHOWN));
    }
    for (const LogEntry* entry : block_events) {
        f.block_events.push_back({entry->time, entry->event, entry->rule, entry->client, entry->url});
    }

    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> hours(per_hour.begin(), per_hour.end());
    // Most entries first, then the earlier hour.
    std::sort(hours.begin(), hours.end(), [](const auto& a, const auto& b) {
        if (a.second.second != b.second.second) return a.second.second > b.second.second;
        return a.first < b.first;
    });
    if (hours.size() > BUSIEST_SHOWN) hours.resize(BUSIEST_SHOWN);
    // per_hour's pair holds refusals then entries, while BusyHour takes entries then refusals.
    for (const auto& [start, counts] : hours) f.busiest.push_back({time_label(start), counts.second, counts.first});
    return f;
}

// ---- the figures as JSON ------------------------------------------------------

std::string json_number(int64_t value) { return std::to_string(value); }

// Joins items that are already JSON text; nothing is quoted here.
std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out + "]";
}

// Keys go through json_string, in the map's name order; out.size() > 1 tells whether a member came
// before.
std::string json_counts(const std::map<std::string, int64_t>& counts) {
    std::string out = "{";
    for (const auto& [name, count] : counts) {
        if (out.size() > 1) out += ',';
        out += json_string(name) + ":" + json_number(count);
    }
    return out + "}";
}

// Each row becomes a three-element array: name, total, and an object of rule to count.
std::string json_top(const std::vector<TopRow>& rows) {
    std::vector<std::string> items;
    for (const TopRow& row : rows) {
        items.push_back("[" + json_string(row.name) + "," + json_number(row.total) + "," + json_counts(row.by_rule) +
                        "]");
    }
    return json_array(items);
}

// Writes every Figures member under its own key; table rows are arrays whose positions follow the
// struct fields, so readers go by position.
std::string figures_json(const Figures& f) {
    std::vector<std::string> files, buckets, blocks, hour_entries, hour_refusals, busiest, unknown;
    for (const SourceCount& file : f.files) {
        files.push_back("{\"name\":" + json_string(file.name) + ",\"entries\":" + json_number(file.entries) +
                        ",\"unknown\":" + json_number(file.unknown) + "}");
    }
    for (const std::string& label : f.buckets) buckets.push_back(json_string(label));
    std::string series = "{";
    for (const auto& [rule, counts] : f.series) {
        if (series.size() > 1) series += ',';
        std::vector<std::string> numbers;
        for (int64_t n : counts) numbers.push_back(json_number(n));
        series += json_string(rule) + ":" + json_array(numbers);
    }
    series += "}";
    for (const BlockEvent& e : f.block_events) {
        blocks.push_back("[" + json_string(e.time) + "," + json_string(e.event) + "," + json_string(e.rule) + "," +
                         json_string(e.client) + "," + json_string(e.url) + "]");
    }
    // Always 24 numbers, hour 0 first, zeros included.
    for (int hour = 0; hour < 24; ++hour) {
        hour_entries.push_back(json_number(f.hour_entries[hour]));
        hour_refusals.push_back(json_number(f.hour_refusals[hour]));
    }
    for (const BusyHour& hour : f.busiest) {
        busiest.push_back("[" + json_string(hour.label) + "," + json_number(hour.entries) + "," +
                          json_number(hour.refusals) + "]");
    }
    for (const auto& [log, line] : f.unknown_lines) {
        unknown.push_back("[" + json_string(log) + "," + json_string(line) + "]");
    }

    std::string out = "{";
    out += "\"files\":" + json_array(files);
    out += ",\"entries\":" + json_number(f.entries);
    out += ",\"unknown\":" + json_number(f.unknown);
    out += ",\"errors\":" + json_number(f.errors);
    out += ",\"untimed\":" + json_number(f.untimed);
    out += ",\"detect_only\":" + json_number(f.detect_only);
    out += ",\"totals\":" + json_counts(f.totals);
    out += ",\"bucket_seconds\":" + json_number(f.bucket_seconds);
    out += ",\"buckets\":" + json_array(buckets);
    out += ",\"series\":" + series;
    out += ",\"clients\":" + json_top(f.clients);
    out += ",\"urls\":" + json_top(f.urls);
    out += ",\"paths\":" + json_top(f.paths);
    out += ",\"blocks\":" + json_number(f.blocks);
    out += ",\"releases\":" + json_number(f.releases);
    out += ",\"block_events\":" + json_array(blocks);
    out += ",\"hour_entries\":" + json_array(hour_entries);
    out += ",\"hour_refusals\":" + json_array(hour_refusals);
    out += ",\"busiest\":" + json_array(busiest);
    out += ",\"unknown_lines\":" + json_array(unknown);
    return out + "}";
}

// ---- the page -------------------------------------------------------------------

// Text for an HTML element or a quoted attribute value.
std::string html_text(std::string_view text) {
    // Escapes the five characters that could end text or a quoted attribute; every other byte,
    // UTF-8 included, passes unchanged.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// One decimal place is precision enough for SVG coordinates.
std::string decimal(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Fixed colour for each known rule, built once on first use.
const std::map<std::string, const char*>& rule_palette() {
    static const std::map<std::string, const char*> palette = {
        {"flood", "#d62728"},   {"repeat", "#ff7f0e"},     {"proxy", "#9467bd"},      {"method", "#8c564b"},
        {"post_size", "#e377c2"}, {"injection", "#1f77b4"}, {"hotlink", "#2ca02c"},   {"suffix", "#bcbd22"},
        {"download_cap", "#17becf"}, {"url_length", "#7f7f7f"}, {"held_back", "#aec7e8"},
        {"forwarding_chain", "#c49c94"},
    };
    return palette;
}

// Each rule's colour: its own, or one of a few more in the order of the rules.
std::map<std::string, std::string> rule_colours(const Figures& f) {
    // Colours for rules outside the palette, handed out in the name order of totals and repeating
    // after five.
    static const char* const EXTRA[] = {"#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173"};
    std::map<std::string, std::string> colours;
    size_t extra = 0;
    for (const auto& item : f.totals) {
        const auto known = rule_palette().find(item.first);
        colours[item.first] = known != rule_palette().end() ? known->second : EXTRA[extra++ % std::size(EXTRA)];
    }
    return colours;
}

std::string swatch(const std::string& colour) {
    return "<span class=\"swatch\" style=\"background:" + colour + "\"></span>";
}

// One cell: numbers right-aligned, long texts (URLs, lines) in a column of
// their own style.
struct Cell {
    std::string html;
    // CSS class of the cell: n right-aligns numbers, text wraps long monospace values, and an
    // empty string adds no class; it points to a string literal.
    const char* kind;  // "", "n" or "text"
};
Cell text_cell(std::string_view text) { return {html_text(text), ""}; }
Cell long_cell(std::string_view text) { return {html_text(text), "text"}; }
Cell number_cell(int64_t n) { return {std::to_string(n), "n"}; }

// No rows gives a None. paragraph carrying the same id. A header is right-aligned when the first
// row's cell below it is a number, so headers line up with their columns.
std::string table_html(const char* id, const std::vector<std::string>& heads, const std::vector<std::vector<Cell>>& rows) {
    if (rows.empty()) return "<p class=\"empty\" id=\"" + std::string(id) + "\">None.</p>\n";
    std::string out = "<table id=\"" + std::string(id) + "\">\n<tr>";
    for (size_t i = 0; i < heads.size(); ++i) {
        const bool number = i < rows[0].size() && std::string_view(rows[0][i].kind) == "n";
        out += number ? "<th class=\"n\">" : "<th>";
        out += html_text(heads[i]) + "</th>";
    }
    out += "</tr>\n";
    for (const std::vector<Cell>& row : rows) {
        out += "<tr>";
        for (const Cell& cell : row) {
            // An empty kind writes a bare td with no class.
            out += *cell.kind ? "<td class=\"" + std::string(cell.kind) + "\">" : std::string("<td>");
            out += cell.html + "</td>";
        }
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

// "flood 10, injection 4": a row's refusals by rule, largest first.
std::string by_rule_text(const std::map<std::string, int64_t>& by_rule) {
    // Map order is by name, and the stable sort keeps names ascending among equal counts.
    std::vector<std::pair<std::string, int64_t>> order(by_rule.begin(), by_rule.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (const auto& [rule, n] : order) out += (out.empty() ? "" : ", ") + rule + " " + std::to_string(n);
    return out;
}

std::vector<std::vector<Cell>> top_table_rows(const std::vector<TopRow>& rows) {
    std::vector<std::vector<Cell>> out;
    for (const TopRow& row : rows) {
        out.push_back({long_cell(row.name), number_cell(row.total), text_cell(by_rule_text(row.by_rule))});
    }
    return out;
}

// Stacked bars, one per time bucket and one band per rule, on a linear or a
// log scale. On the log scale a bar's bands stand in the order of the rules'
// totals, smallest at the bottom, and every boundary lies at its running
// total on the axis (log10(1 + value), so 0 is the base line): 30 refusals
// of one rule get about a third of the height beside 42,000 of another.
std::string chart_svg(const Figures& f, const std::map<std::string, std::string>& colours, bool log_scale) {
    // The plot area is the size less the margins: 892 by 262 units.
    constexpr int W = 960, H = 320, LEFT = 56, RIGHT = 12, TOP = 12, BOTTOM = 46;
    const size_t n = f.buckets.size();
    // Bands stack in name order on the linear scale; on the log scale the smallest total goes
    // first, with ties left in name order.
    std::vector<std::string> order;
    for (const auto& item : f.totals) order.push_back(item.first);
    if (log_scale) {
        std::stable_sort(order.begin(), order.end(),
                         [&f](const std::string& a, const std::string& b) { return f.totals.at(a) < f.totals.at(b); });
    }
    // Tallest stacked bar over all buckets, at least 1 so the scale never divides by zero.
    int64_t max = 1;
    for (size_t i = 0; i < n; ++i) {
        int64_t stack = 0;
        for (const auto& [rule, counts] : f.series) stack += counts[i];
        max = std::max(max, stack);
    }
    // The top of the axis: the largest stack, or on the log scale the power
    // of ten at or above it.
    int64_t top_value = max;
    // A tallest stack of 42,000 gives an axis top of 100,000.
    if (log_scale) {
        top_value = 1;
        while (top_value < max) top_value *= 10;
    }
    // Every bucket gets the same width; page_body draws a chart only when there are buckets, so n
    // is at least 1.
    const double plot_w = W - LEFT - RIGHT, plot_h = H - TOP - BOTTOM, step = plot_w / static_cast<double>(n);
    const auto y = [&](int64_t v) {
        const double value = static_cast<double>(v), top = static_cast<double>(top_value);
        // On the log scale, 30 under a top of 100,000 gives log10 31 / log10 100001, about 1.49 /
        // 5.0 = 0.30 of the height, and 0 maps to the base line.
        const double share = log_scale ? std::log10(1.0 + value) / std::log10(1.0 + top) : value / top;
        // SVG y grows downward, so the share is measured up from the bottom of the plot.
        return TOP + plot_h - share * plot_h;
    };
    const char* scale = log_scale ? "log" : "linear";
    // Both scales are drawn; the linear or log class lets the stylesheet show one, chosen by the
    // log-scale checkbox.
    std::string out = "<svg id=\"chart-" + std::string(scale) + "\" class=\"chart " + scale + "\" data-scale=\"" + scale +
                      "\" width=\"" + std::to_string(W) + "\" height=\"" + std::to_string(H) + "\" viewBox=\"0 0 " +
                      std::to_string(W) + " " + std::to_string(H) + "\" role=\"img\" data-bucket-seconds=\"" +
                      std::to_string(f.bucket_seconds) + "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
    // The bucket length is given in minutes, 60 for hourly buckets.
    out += "<title>Refused requests per " + std::to_string(f.bucket_seconds / 60) + " minutes, " + scale +
           " scale</title>\n";
    std::vector<int64_t> ticks;
    if (log_scale) {
        // Log ticks: 0, then each power of ten up to the axis top.
        ticks.push_back(0);
        for (int64_t v = 1; v <= top_value; v *= 10) ticks.push_back(v);
    } else {
        // Linear ticks at 0, half and the maximum; with max 1 this gives 0, 1, 1 and unique leaves
        // 0, 1.
        ticks = {0, (max + 1) / 2, max};
        ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    }
    for (int64_t v : ticks) {
        out += "<line x1=\"" + std::to_string(LEFT) + "\" x2=\"" + std::to_string(W - RIGHT) + "\" y1=\"" + decimal(y(v)) +
               "\" y2=\"" + decimal(y(v)) + "\" stroke=\"#ddd\"/>";
        out += "<text class=\"tick\" x=\"" + std::to_string(LEFT - 6) + "\" y=\"" + decimal(y(v) + 4) +
               "\" text-anchor=\"end\">" + std::to_string(v) + "</text>\n";
    }
    // Labels at most eight buckets: 30 buckets give every = 4, labelling buckets 0, 4, through 28.
    const size_t every = (n + 7) / 8;
    for (size_t i = 0; i < n; ++i) {
        int64_t base = 0;
        const double x = LEFT + static_cast<double>(i) * step;
        for (const std::string& rule : order) {
            const int64_t count = f.series.at(rule)[i];
            // An empty band is skipped, and base runs on from the bands below it.
            if (!count) continue;
            // A band spans from the running total beneath it to the running total above it, so on
            // the log scale its height depends on what lies below.
            const double upper = y(base + count), lower = y(base);
            // A width of at least 1 and a height of at least 0.5 keep even a tiny band visible.
            out += "<rect class=\"bar\" data-rule=\"" + html_text(rule) + "\" data-count=\"" + std::to_string(count) +
                   "\" data-bucket=\"" + html_text(f.buckets[i]) + "\" x=\"" + decimal(x + step * 0.1) +
                   "\" width=\"" + decimal(std::max(1.0, step * 0.8)) + "\" y=\"" + decimal(upper) + "\" height=\"" +
                   decimal(std::max(0.5, lower - upper)) + "\" fill=\"" + colours.at(rule) + "\"><title>" +
                   html_text(f.buckets[i]) + ": " + html_text(rule) + " " + std::to_string(count) + "</title></rect>\n";
            base += count;
        }
        if (i % every == 0) {
            // substr(5) drops the year and its dash, leaving MM-DD HH:MM.
            out += "<text x=\"" + decimal(x + step / 2) + "\" y=\"" + std::to_string(H - BOTTOM + 16) +
                   "\" text-anchor=\"middle\">" + html_text(f.buckets[i].substr(5)) + "</text>\n";
        }
    }
    // Drawn last, so the base line lies over the bars.
    out += "<line x1=\"" + std::to_string(LEFT) + "\" x2=\"" + std::to_string(W - RIGHT) + "\" y1=\"" + decimal(y(0)) +
           "\" y2=\"" + decimal(y(0)) + "\" stroke=\"#888\"/>\n";
    return out + "</svg>\n";
}

// Whether the chart starts on the log scale.
bool wide_spread(const Figures& f) {
    // Rules with no positive weight are left out.
    int64_t smallest = 0, largest = 0;
    for (const auto& [rule, total] : f.totals) {
        if (total <= 0) continue;
        smallest = smallest ? std::min(smallest, total) : total;
        largest = std::max(largest, total);
    }
    // False when no rule has a positive total; totals of 30 and 42,000 give true, since 42,000 >=
    // 3,000.
    return smallest > 0 && largest >= smallest * LOG_SCALE_SPREAD;
}

// The policy allows no script and no outside fetch; the scale switch works in CSS alone, through
// the checkbox's :checked state and sibling selectors that hide one of the two charts.
const char PAGE_HEAD[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:">
<title>Quillgate log report</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
table { border-collapse: collapse; margin: 4px 0; }
th, td { text-align: left; padding: 3px 10px 3px 0; vertical-align: top; }
th { border-bottom: 1px solid #aaa; font-weight: 600; }
td.n, th.n { text-align: right; }
td.text { max-width: 560px; word-break: break-all; font-family: monospace; }
.swatch { display: inline-block; width: 11px; height: 11px; margin-right: 6px; vertical-align: -1px; }
.summary span { display: inline-block; margin-right: 22px; }
.summary b { font-size: 18px; }
.hourbar { display: inline-block; height: 10px; background: #4a78b5; }
.empty, .note { color: #666; }
.empty { font-style: italic; }
.chart text { font-size: 11px; fill: #444; }
.chart.log { display: none; }
#log-scale:checked ~ .chart-box .chart.linear { display: none; }
#log-scale:checked ~ .chart-box .chart.log { display: inline; }
#legend span { margin-right: 16px; }
</style>
</head>
<body>
<h1>Quillgate log report</h1>
)PAGE";

// Writes the sections in a fixed order: sources, summary, chart, rules, top clients, URLs, server
// paths when there are any, blocks, hours, then unrecognised lines.
std::string page_body(const Figures& f) {
    const auto colours = rule_colours(f);
    std::string out;
    std::vector<std::vector<Cell>> rows;
    for (const SourceCount& file : f.files) {
        rows.push_back({long_cell(file.name), number_cell(file.entries), number_cell(file.unknown)});
    }
    out += table_html("sources", {"log", "entries", "lines not recognised"}, rows);

    // Refused is the sum of the per-rule weights, so a held-back summary counts by its number.
    int64_t refused = 0;
    for (const auto& item : f.totals) refused += item.second;
    out += "<div class=\"summary\" id=\"summary\">\n";
    const std::pair<const char*, int64_t> summary[] = {
        {"entries", f.entries},
        {"refused requests", refused},
        {"blocks", f.blocks},
        {"releases", f.releases},
        {"logged in detect-only mode, not refused", f.detect_only},
        {"errors", f.errors},
        {"lines not recognised", f.unknown},
        {"entries without a time", f.untimed},
    };
    for (const auto& [label, value] : summary) {
        out += "<span><b>" + std::to_string(value) + "</b> " + label + "</span>\n";
    }
    out += "</div>\n";

    out += "<h2>Refused requests over time, by rule</h2>\n";
    // No bucket means no timed refusal, and a note replaces the chart area.
    if (f.buckets.empty()) {
        out += "<p class=\"empty\" id=\"chart-box\">No refused request in these logs.</p>\n";
    } else {
        const bool log_first = wide_spread(f);
        // The checkbox must come before .chart-box within the same parent, or the ~ selectors in
        // the stylesheet cannot reach the charts.
        out += "<div id=\"chart-area\">\n<input type=\"checkbox\" id=\"log-scale\"";
        out += log_first ? " checked>" : ">";
        out += "<label for=\"log-scale\"> log scale</label>";
        out += log_first ? " <span class=\"note\">(on: the rules' counts lie more than a hundredfold apart)</span>\n"
                         : "\n";
        // Linear first, log second; the stylesheet hides whichever one does not match the
        // checkbox.
        out += "<div class=\"chart-box\">\n" + chart_svg(f, colours, false) + chart_svg(f, colours, true) + "</div>\n";
        out += "<div id=\"legend\">";
        for (const auto& [rule, total] : f.totals) {
            out += "<span>" + swatch(colours.at(rule)) + html_text(rule) + "</span>";
        }
        out += "</div>\n</div>\n";
    }

    out += "<h2>Refusals by rule</h2>\n";
    rows.clear();
    for (const auto& [rule, total] : f.totals) {
        // The rule cell is already HTML, a swatch and an escaped name, so it is built directly
        // with no kind.
        rows.push_back({{swatch(colours.at(rule)) + html_text(rule), ""}, number_cell(total)});
    }
    out += table_html("rules", {"rule", "refused"}, rows);

    out += "<h2>Top clients</h2>\n" + table_html("clients", {"client", "refused", "by rule"}, top_table_rows(f.clients));
    out += "<h2>Top URLs</h2>\n" + table_html("urls", {"URL", "refused", "by rule"}, top_table_rows(f.urls));
    // Shown only when some refusal was tallied under a server path.
    if (!f.paths.empty()) {
        out += "<h2>Refused files without a URL</h2>\n"
               "<p class=\"note\">The filter logs a refused suffix and a refused download with the file's path on "
               "the server. <code>quilllog report --root SITE_FOLDER</code> shows those below the site folder as "
               "URLs among the URLs above; these are not below it, or no --root was given.</p>\n";
        out += table_html("paths", {"file on the server", "refused", "by rule"}, top_table_rows(f.paths));
    }

    out += "<h2>Blocks and releases</h2>\n<p>" + std::to_string(f.blocks) + " block(s), " +
           std::to_string(f.releases) + " release(s)";
    // Notes the cut when more events were counted than were kept.
    if (static_cast<int64_t>(f.block_events.size()) < f.blocks + f.releases) {
        out += "; the last " + std::to_string(f.block_events.size()) + " shown";
    }
    out += ".</p>\n";
    rows.clear();
    for (const BlockEvent& e : f.block_events) {
        std::string time = e.time;
        // Shows the time with a space in place of the T.
        std::replace(time.begin(), time.end(), 'T', ' ');
        rows.push_back({text_cell(time), text_cell(e.event), text_cell(e.rule), text_cell(e.client), long_cell(e.url)});
    }
    out += table_html("block-events", {"time", "event", "rule", "client", "URL"}, rows);

    out += "<h2>Busiest hours</h2>\n";
    // Largest hour-of-day count, at least 1 so the width division is defined.
    const int64_t hour_max = std::max<int64_t>(1, *std::max_element(f.hour_entries.begin(), f.hour_entries.end()));
    rows.clear();
    for (int hour = 0; hour < 24; ++hour) {
        char label[8];
        snprintf(label, sizeof label, "%02d:00", hour);
        // Scales each bar so the busiest hour of day is 300 pixels wide; 50 entries beside a
        // maximum of 200 give 75.
        const int64_t width = f.hour_entries[hour] * 300 / hour_max;
        rows.push_back({text_cell(label), number_cell(f.hour_entries[hour]), number_cell(f.hour_refusals[hour]),
                        {"<span class=\"hourbar\" style=\"width:" + std::to_string(width) + "px\"></span>", ""}});
    }
    out += table_html("hours", {"hour of day", "entries", "refused", ""}, rows);
    out += "<p>The busiest single hours:</p>\n";
    rows.clear();
    for (const BusyHour& hour : f.busiest) {
        rows.push_back({text_cell(hour.label), number_cell(hour.entries), number_cell(hour.refusals)});
    }
    out += table_html("busiest", {"hour", "entries", "refused"}, rows);

    out += "<h2>Lines not recognised</h2>\n<p>" + std::to_string(f.unknown) + " line(s)";
    if (static_cast<int64_t>(f.unknown_lines.size()) < f.unknown) {
        out += "; the first " + std::to_string(f.unknown_lines.size()) + " shown";
    }
    out += ", as they stand (\\xNN: a byte that is no character).</p>\n";
    rows.clear();
    for (const auto& [log, line] : f.unknown_lines) rows.push_back({long_cell(log), long_cell(line)});
    out += table_html("unknown", {"log", "line"}, rows);
    return out;
}

}  // namespace

// The same figures the page embeds, without the page.
std::string report_data_json(const std::vector<ReportSource>& sources) { return figures_json(gather(sources)); }

// gather runs once, and the embedded JSON is written from the same figures as the tables.
std::string build_report(const std::vector<ReportSource>& sources) {
    const Figures figures = gather(sources);
    // The figures once more as JSON, for programs that read the page; no
    // script runs in it.
    return std::string(PAGE_HEAD) + page_body(figures) +
           "<script type=\"application/json\" id=\"report-data\">" + figures_json(figures) +
           "</script>\n</body>\n</html>\n";
}
