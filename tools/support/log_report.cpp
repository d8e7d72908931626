#include "tools/support/log_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

namespace {

constexpr size_t TOP_COUNT = 20;
constexpr size_t BLOCK_EVENTS_SHOWN = 200;
constexpr size_t BUSIEST_SHOWN = 10;
constexpr size_t UNKNOWN_SHOWN = 50;
constexpr int64_t MAX_BUCKETS = 72;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// Seconds of "YYYY-MM-DDTHH:MM:SS" counted as if it were UTC: the logs carry
// local time without a zone, and the report keeps it as written.
int64_t seconds_of(const std::string& time) {
    int y, mo, d, h, mi, s;
    if (sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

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

std::string json_number(int64_t value) { return std::to_string(value); }

template <typename T>
std::string json_array(const std::vector<T>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out + "]";
}

std::string json_counts(const std::map<std::string, int64_t>& counts) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, count] : counts) {
        if (!first) out += ',';
        first = false;
        out += json_string(name) + ":" + json_number(count);
    }
    return out + "}";
}

struct Tally {
    int64_t total = 0;
    std::map<std::string, int64_t> by_rule;
};

// The `limit` names with the highest totals, then by name.
std::string top_list(const std::map<std::string, Tally>& tallies, size_t limit) {
    std::vector<const std::pair<const std::string, Tally>*> order;
    for (const auto& item : tallies) order.push_back(&item);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
        if (a->second.total != b->second.total) return a->second.total > b->second.total;
        return a->first < b->first;
    });
    if (order.size() > limit) order.resize(limit);
    std::vector<std::string> rows;
    for (const auto* item : order) {
        rows.push_back("[" + json_string(item->first) + "," + json_number(item->second.total) + "," +
                       json_counts(item->second.by_rule) + "]");
    }
    return json_array(rows);
}

int64_t choose_bucket_seconds(int64_t span) {
    static const int64_t steps[] = {60, 300, 600, 1800, 3600, 3 * 3600, 6 * 3600, 86400, 7 * 86400};
    for (int64_t step : steps) {
        if (span / step < MAX_BUCKETS) return step;
    }
    int64_t step = 7 * 86400;
    while (span / step >= MAX_BUCKETS) step *= 2;
    return step;
}

}  // namespace

std::string report_data_json(const std::vector<ReportSource>& sources) {
    std::vector<std::string> files;
    std::map<std::string, int64_t> totals;
    std::map<std::string, Tally> clients, urls;
    std::array<int64_t, 24> hour_refusals{}, hour_entries{};
    std::map<int64_t, std::pair<int64_t, int64_t>> per_hour;  // hour start -> refusals, entries
    std::vector<const LogEntry*> block_events;
    std::vector<std::pair<int64_t, const LogEntry*>> timed_refusals;
    std::vector<std::string> unknown_lines;
    int64_t entries = 0, unknown = 0, errors = 0, untimed = 0, detect_only = 0;

    for (const ReportSource& source : sources) {
        int64_t source_unknown = 0;
        for (const LogEntry& entry : source.entries) {
            ++entries;
            if (entry.rule == "unknown") {
                ++source_unknown;
                if (unknown_lines.size() < UNKNOWN_SHOWN) {
                    unknown_lines.push_back("[" + json_string(source.name) + "," + json_string(entry.raw) + "]");
                }
            }
            if (entry.event == "error") ++errors;
            if (is_detect_only(entry)) ++detect_only;
            const int64_t at = entry.time.empty() ? -1 : seconds_of(entry.time);
            const bool refusal = is_refusal(entry);
            const int64_t weight = refusals_counted(entry);
            if (at < 0) {
                ++untimed;
            } else {
                const int hour = static_cast<int>(at % 86400 / 3600);
                ++hour_entries[hour];
                auto& slot = per_hour[at - at % 3600];
                ++slot.second;
                if (refusal) {
                    hour_refusals[hour] += weight;
                    slot.first += weight;
                    timed_refusals.emplace_back(at, &entry);
                }
            }
            if ((entry.rule == "flood" || entry.rule == "repeat") &&
                (entry.event == "block" || entry.event == "release")) {
                block_events.push_back(&entry);
            }
            if (!refusal) continue;
            totals[entry.rule] += weight;
            Tally& client = clients[entry.client.empty() ? "(not logged)" : entry.client];
            client.total += weight;
            client.by_rule[entry.rule] += weight;
            Tally& url = urls[entry.url.empty() ? "(not logged)" : entry.url];
            url.total += weight;
            url.by_rule[entry.rule] += weight;
        }
        unknown += source_unknown;
        files.push_back("{\"name\":" + json_string(source.name) + ",\"entries\":" +
                        json_number(static_cast<int64_t>(source.entries.size())) +
                        ",\"unknown\":" + json_number(source_unknown) + "}");
    }

    // Refusals over time: one series per rule, in buckets that keep the
    // chart to at most MAX_BUCKETS bars.
    std::vector<std::string> bucket_labels;
    std::map<std::string, std::vector<int64_t>> series;
    int64_t bucket_seconds = 3600;
    if (!timed_refusals.empty()) {
        int64_t first = timed_refusals[0].first, last = first;
        for (const auto& [at, entry] : timed_refusals) {
            first = std::min(first, at);
            last = std::max(last, at);
        }
        bucket_seconds = choose_bucket_seconds(last - first);
        const int64_t start = first - first % bucket_seconds;
        const int64_t count = (last - start) / bucket_seconds + 1;
        for (int64_t i = 0; i < count; ++i) {
            bucket_labels.push_back(json_string(time_label(start + i * bucket_seconds)));
        }
        for (const auto& item : totals) series[item.first].assign(static_cast<size_t>(count), 0);
        for (const auto& [at, entry] : timed_refusals) {
            series[entry->rule][static_cast<size_t>((at - start) / bucket_seconds)] += refusals_counted(*entry);
        }
    }
    std::string series_json = "{";
    for (const auto& [rule, counts] : series) {
        if (series_json.size() > 1) series_json += ',';
        std::vector<std::string> numbers;
        for (int64_t n : counts) numbers.push_back(json_number(n));
        series_json += json_string(rule) + ":" + json_array(numbers);
    }
    series_json += "}";

    std::stable_sort(block_events.begin(), block_events.end(),
                     [](const LogEntry* a, const LogEntry* b) { return a->time < b->time; });
    int64_t blocks = 0, releases = 0;
    for (const LogEntry* entry : block_events) (entry->event == "block" ? blocks : releases)++;
    if (block_events.size() > BLOCK_EVENTS_SHOWN) {
        block_events.erase(block_events.begin(),
                           block_events.end() - static_cast<std::ptrdiff_t>(BLOCK_EVENTS_SHOWN));
    }
    std::vector<std::string> block_rows;
    for (const LogEntry* entry : block_events) {
        block_rows.push_back("[" + json_string(entry->time) + "," + json_string(entry->event) + "," +
                             json_string(entry->rule) + "," + json_string(entry->client) + "," +
                             json_string(entry->url) + "]");
    }

    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> hours(per_hour.begin(), per_hour.end());
    std::sort(hours.begin(), hours.end(), [](const auto& a, const auto& b) {
        if (a.second.second != b.second.second) return a.second.second > b.second.second;
        return a.first < b.first;
    });
    if (hours.size() > BUSIEST_SHOWN) hours.resize(BUSIEST_SHOWN);
    std::vector<std::string> busiest;
    for (const auto& [start, counts] : hours) {
        busiest.push_back("[" + json_string(time_label(start)) + "," + json_number(counts.second) + "," +
                          json_number(counts.first) + "]");
    }
    std::vector<std::string> hour_entry_list, hour_refusal_list;
    for (int hour = 0; hour < 24; ++hour) {
        hour_entry_list.push_back(json_number(hour_entries[hour]));
        hour_refusal_list.push_back(json_number(hour_refusals[hour]));
    }

    std::string out = "{";
    out += "\"files\":" + json_array(files);
    out += ",\"entries\":" + json_number(entries);
    out += ",\"unknown\":" + json_number(unknown);
    out += ",\"errors\":" + json_number(errors);
    out += ",\"untimed\":" + json_number(untimed);
    out += ",\"detect_only\":" + json_number(detect_only);
    out += ",\"totals\":" + json_counts(totals);
    out += ",\"bucket_seconds\":" + json_number(bucket_seconds);
    out += ",\"buckets\":" + json_array(bucket_labels);
    out += ",\"series\":" + series_json;
    out += ",\"clients\":" + top_list(clients, TOP_COUNT);
    out += ",\"urls\":" + top_list(urls, TOP_COUNT);
    out += ",\"blocks\":" + json_number(blocks);
    out += ",\"releases\":" + json_number(releases);
    out += ",\"block_events\":" + json_array(block_rows);
    out += ",\"hour_entries\":" + json_array(hour_entry_list);
    out += ",\"hour_refusals\":" + json_array(hour_refusal_list);
    out += ",\"busiest\":" + json_array(busiest);
    out += ",\"unknown_lines\":" + json_array(unknown_lines);
    return out + "}";
}

namespace {

// The page around the data. The script builds every table and the chart
// from the JSON object in #report-data, putting log text in as text only.
const char PAGE_HEAD[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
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
.empty { color: #777; font-style: italic; }
#chart text { font-size: 11px; fill: #444; }
</style>
</head>
<body>
<h1>Quillgate log report</h1>
<div id="sources"></div>
<noscript><p>This page draws its tables and chart with JavaScript.</p></noscript>
<div class="summary" id="summary"></div>
<h2>Refused requests over time, by rule</h2>
<div id="chart-box"></div>
<div id="legend"></div>
<h2>Refusals by rule</h2>
<div id="rules"></div>
<h2>Top clients</h2>
<div id="clients"></div>
<h2>Top URLs</h2>
<div id="urls"></div>
<h2>Blocks and releases</h2>
<div id="blocks"></div>
<h2>Busiest hours</h2>
<div id="hours"></div>
<div id="busiest"></div>
<h2>Lines not recognised</h2>
<div id="unknown"></div>
<script type="application/json" id="report-data">)PAGE";

const char PAGE_TAIL[] = R"PAGE(</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("report-data").textContent);
const PALETTE = {flood: "#d62728", repeat: "#ff7f0e", proxy: "#9467bd", method: "#8c564b",
  post_size: "#e377c2", injection: "#1f77b4", hotlink: "#2ca02c", suffix: "#bcbd22",
  download_cap: "#17becf", url_length: "#7f7f7f"};
const EXTRA = ["#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173"];
const rules = Object.keys(data.totals);
function colour(rule) {
  return PALETTE[rule] || EXTRA[rules.indexOf(rule) % EXTRA.length];
}
const SVG = "http://www.w3.org/2000/svg";
function el(tag, attrs, text) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}
function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}
function swatch(rule) {
  return el("span", {class: "swatch", style: "background:" + colour(rule)});
}
function byRule(counts) {
  return Object.entries(counts).sort((a, b) => b[1] - a[1]).map(([r, n]) => r + " " + n).join(", ");
}
// A table from column heads and rows of cells; a cell is text, a number,
// or a node. Numbers are right-aligned, long texts wrap.
function table(heads, rows, textColumns) {
  if (rows.length === 0) return el("p", {class: "empty"}, "None.");
  const t = el("table");
  const head = el("tr");
  heads.forEach((h, i) => head.appendChild(el("th", typeof rows[0][i] === "number" ? {class: "n"} : {}, h)));
  t.appendChild(head);
  for (const row of rows) {
    const tr = el("tr");
    row.forEach((cell, i) => {
      const attrs = typeof cell === "number" ? {class: "n"} : (textColumns || []).includes(i) ? {class: "text"} : {};
      const td = el("td", attrs);
      if (cell instanceof Node) td.appendChild(cell); else td.textContent = String(cell);
      tr.appendChild(td);
    });
    t.appendChild(tr);
  }
  return t;
}

const refusals = Object.values(data.totals).reduce((a, b) => a + b, 0);
document.getElementById("sources").appendChild(table(["log", "entries", "lines not recognised"],
  data.files.map(f => [f.name, f.entries, f.unknown]), [0]));
const summary = document.getElementById("summary");
for (const [label, value] of [["entries", data.entries], ["refused requests", refusals],
    ["blocks", data.blocks], ["releases", data.releases],
    ["logged in detect-only mode, not refused", data.detect_only], ["errors", data.errors],
    ["lines not recognised", data.unknown], ["entries without a time", data.untimed]]) {
  const item = el("span");
  item.appendChild(el("b", {}, String(value)));
  item.appendChild(document.createTextNode(" " + label));
  summary.appendChild(item);
}

// Stacked bars: one per time bucket, one band per rule.
(function drawChart() {
  const box = document.getElementById("chart-box");
  const n = data.buckets.length;
  if (n === 0) { box.appendChild(el("p", {class: "empty"}, "No refused request in these logs.")); return; }
  const W = 960, H = 320, left = 48, right = 12, top = 12, bottom = 46;
  const stacks = data.buckets.map((_, i) => rules.reduce((sum, r) => sum + data.series[r][i], 0));
  const max = Math.max(1, ...stacks);
  const chart = svg("svg", {id: "chart", width: W, height: H, viewBox: "0 0 " + W + " " + H,
                            role: "img", "data-bucket-seconds": data.bucket_seconds});
  chart.appendChild(svg("title", {}, "Refused requests per " + Math.round(data.bucket_seconds / 60) + " minutes"));
  const plotW = W - left - right, plotH = H - top - bottom, step = plotW / n;
  const y = v => top + plotH - v / max * plotH;
  for (const v of [0, Math.round(max / 2), max]) {
    chart.appendChild(svg("line", {x1: left, x2: W - right, y1: y(v), y2: y(v), stroke: "#ddd"}));
    chart.appendChild(svg("text", {x: left - 6, y: y(v) + 4, "text-anchor": "end"}, String(v)));
  }
  const every = Math.ceil(n / 8);
  data.buckets.forEach((label, i) => {
    let base = 0;
    for (const rule of rules) {
      const count = data.series[rule][i];
      if (!count) continue;
      const bar = svg("rect", {class: "bar", "data-rule": rule, "data-count": count, "data-bucket": label,
        x: left + i * step + step * 0.1, width: Math.max(1, step * 0.8),
        y: y(base + count), height: y(base) - y(base + count), fill: colour(rule)});
      bar.appendChild(svg("title", {}, label + ": " + rule + " " + count));
      chart.appendChild(bar);
      base += count;
    }
    if (i % every === 0) {
      chart.appendChild(svg("text", {x: left + i * step + step / 2, y: H - bottom + 16, "text-anchor": "middle"},
                            label.slice(5)));
    }
  });
  chart.appendChild(svg("line", {x1: left, x2: W - right, y1: y(0), y2: y(0), stroke: "#888"}));
  box.appendChild(chart);
  const legend = document.getElementById("legend");
  for (const rule of rules) {
    const item = el("span", {style: "margin-right:16px"});
    item.appendChild(swatch(rule));
    item.appendChild(document.createTextNode(rule));
    legend.appendChild(item);
  }
})();

document.getElementById("rules").appendChild(table(["rule", "refused"],
  rules.map(r => { const s = el("span"); s.appendChild(swatch(r)); s.appendChild(document.createTextNode(r)); return [s, data.totals[r]]; })));
document.getElementById("clients").appendChild(table(["client", "refused", "by rule"],
  data.clients.map(([c, n, r]) => [c, n, byRule(r)]), [0]));
document.getElementById("urls").appendChild(table(["URL", "refused", "by rule"],
  data.urls.map(([u, n, r]) => [u, n, byRule(r)]), [0]));
document.getElementById("blocks").appendChild(el("p", {},
  data.blocks + " block(s), " + data.releases + " release(s)" +
  (data.block_events.length < data.blocks + data.releases ? "; the last " + data.block_events.length + " shown" : "") + "."));
document.getElementById("blocks").appendChild(table(["time", "event", "rule", "client", "URL"],
  data.block_events.map(([t, e, r, c, u]) => [t.replace("T", " "), e, r, c, u]), [4]));
const hourMax = Math.max(1, ...data.hour_entries);
document.getElementById("hours").appendChild(table(["hour of day", "entries", "refused", ""],
  data.hour_entries.map((n, h) => [String(h).padStart(2, "0") + ":00", n, data.hour_refusals[h],
    el("span", {class: "hourbar", style: "width:" + Math.round(n / hourMax * 300) + "px"})])));
document.getElementById("busiest").appendChild(el("p", {}, "The busiest single hours:"));
document.getElementById("busiest").appendChild(table(["hour", "entries", "refused"], data.busiest));
document.getElementById("unknown").appendChild(el("p", {}, data.unknown + " line(s)" +
  (data.unknown_lines.length < data.unknown ? "; the first " + data.unknown_lines.length + " shown" : "") +
  ", as they stand (\\xNN: a byte that is no character)."));
document.getElementById("unknown").appendChild(table(["log", "line"], data.unknown_lines, [1]));
document.body.setAttribute("data-ready", "1");
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string build_report(const std::vector<ReportSource>& sources) {
    return std::string(PAGE_HEAD) + report_data_json(sources) + PAGE_TAIL;
}
