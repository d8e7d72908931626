// Byte texts of the scenario files and of the transcript: the escape forms
// both sides share, and the conversions a scenario may ask for inline.
#pragma once
#include <string>

// Printable form of bytes, the one form every transcript line uses:
// printable ASCII as itself, '\' as "\\", CR, LF and TAB as \r \n \t, every
// other byte as \xHH (upper-case hex), and '{' as \x7B where it would start
// an inline form ("{gbk:", "{pct:", "{gbk-pct:").
std::string escape_bytes(const std::string& bytes);

// Bytes of a scenario text: \r \n \t \\ \xHH, and the inline forms
// {gbk:text}, {pct:text} and {gbk-pct:text}. A backslash that starts no
// escape stands for itself, so Windows paths read as written.
// Returns 0 with `error` set when an inline form is not closed.
int unescape_text(const std::string& text, std::string* bytes, std::string* error);

// GBK bytes of UTF-8 text, character by character; bytes that are not
// well-formed UTF-8 pass unchanged, characters without a GBK form give '?'.
std::string utf8_to_gbk(const std::string& utf8);

// Bytes of a scenario text read wholly as {gbk:text}: escapes give raw
// bytes, everything else is converted from UTF-8 to GBK.
std::string gbk_text(const std::string& text);

// Every byte that is not an ASCII letter or digit written as %HH.
std::string percent_encode(const std::string& bytes);

// A transcript line as compared: escaped once more after unescaping, with a
// final blank shown as \x20 so that no line ends in white space.
std::string canonical_line(const std::string& text);
std::string finish_line(std::string line);

// Replaces each datetime="MM/DD/YY HH:MM:SS" by datetime="<date>".
std::string mask_log_datetime(const std::string& line);
