/*
 * Turns a limits text into a checked list and holds a run's measured values against it.
 * load_limits gathers the whole file in memory and passes it to parse_limits, which stops at the
 * first bad line. judge later pairs limits with values by comparing MeasureKind pointers, so both
 * sides must take them from the same table. A bound without a value means unlimited on that side,
 * from parse_bound through to judge.
 */
#include "limit_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "printable_text.h"
#include "system.h"

namespace station {

namespace {

// A bound: "-" (none), a decimal number, or 0x and hex digits; false when it is neither.
bool parse_bound(const std::string& word, std::optional<double>& out)
{
    if (word == "-") {
        out.reset();
        return true;
    }
    const char* begin = word.data();
    const char* end = word.data() + word.size();
    // from_chars takes no 0x prefix, so it is stepped over: "0x1F" gives 31. A bare "0x" falls
    // through to the decimal branch and is refused there, at the x.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        unsigned long long value = 0;
        const auto r = std::from_chars(begin + 2, end, value, 16);
        if (r.ec != std::errc() || r.ptr != end) {
            return false;
        }
        out = static_cast<double>(value);
        return true;
    }
    double value = 0;
    const auto r = std::from_chars(begin, end, value);
    // The whole word must be used up, so "12mm" is refused. from_chars also accepts "inf" and
    // "nan", which isfinite turns away; a NaN bound would slip past the minimum and maximum check.
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') {
            ++j;
        }
        // Blanks at the end of a line leave i and j equal; without this test they would add an
        // empty word and upset the count of three.
        if (j > i) {
            words.push_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

}  // namespace

bool parse_limits(const std::string& file, const std::string& text, Limits& out, std::string& error)
{
    const std::string shown = printable(file);
    out = Limits{};
    out.file = file;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // A last line without a line feed is still parsed: end is then the text's size, and start
        // moves past it to end the loop.
        start = end + 1;
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        ++number;
        const auto fail = [&](const std::string& what) {
            error = shown + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        // words_of splits at spaces and tabs alone, so the carriage return of a CRLF file would
        // stick to the maximum and make "5" unreadable.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Looked for before the comment is cut off, so a NUL inside a comment is refused as well.
        if (line.find('\0') != std::string::npos) {
            return fail("a NUL byte: not a text file");
        }
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) {
            continue;
        }
        if (words.size() != 3) {
            return fail("expected MEASURE MIN MAX, got " + std::to_string(words.size()) +
                        (words.size() == 1 ? " word" : " words"));
        }
        Limit limit;
        limit.line = number;
        limit.kind = find_measure(words[0]);
        if (limit.kind == nullptr) {
            return fail("no measure \"" + printable(words[0]) +
                        "\" (ffc_station --measures lists them)");
        }
        for (const Limit& earlier : out.limits) {
            if (earlier.kind == limit.kind) {
                return fail(std::string(limit.kind->name) + " is limited on line " +
                            std::to_string(earlier.line) + " already");
            }
        }
        if (!parse_bound(words[1], limit.min)) {
            return fail("minimum \"" + printable(words[1]) + "\" is not a number or -");
        }
        if (!parse_bound(words[2], limit.max)) {
            return fail("maximum \"" + printable(words[2]) + "\" is not a number or -");
        }
        // Equal bounds are allowed: "5 5" asks for exactly 5.
        if (limit.min && limit.max && *limit.min > *limit.max) {
            return fail("minimum " + words[1] + " is above maximum " + words[2]);
        }
        out.limits.push_back(limit);
    }
    return true;
}

bool load_limits(const std::string& path, Limits& out, std::string& error)
{
    const std::string shown = printable(path);
    InputFile file;
    switch (file.open(path, true)) {
        case InputFile::Opened::Yes: break;
        case InputFile::Opened::NotRegular: error = shown + ": not a regular file"; return false;
        case InputFile::Opened::Missing:
        case InputFile::Opened::Failed: error = shown + ": " + file.reason(); return false;
    }
    std::string text;
    char block[4096];
    for (;;) {
        const long got = file.read(block, sizeof block);
        if (got < 0) {
            error = shown + ": " + file.reason();
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
        // Checked after each block, so an endless input is given up at most one block past the
        // limit.
        if (text.size() > MAX_LIMITS_FILE) {
            error = shown + ": larger than " + std::to_string(MAX_LIMITS_FILE) +
                    " bytes: not a limits file";
            return false;
        }
    }
    return parse_limits(path, text, out, error);
}

std::vector<Judged> judge(const Limits& limits, const std::vector<Measured>& measured)
{
    std::vector<Judged> out;
    for (const Limit& limit : limits.limits) {
        Judged j;
        j.limit = limit;
        for (const Measured& m : measured) {
            if (m.kind == limit.kind) {
                // The loop runs on after a match, so the last value measured for a kind counts.
                j.value = m.value;
            }
        }
        // Both bounds are inclusive: with minimum 10 and no maximum, 10 holds and 9.9 does not.
        // j.value is tested first because the comparisons dereference it.
        j.held = j.value && (!limit.min || *j.value >= *limit.min) &&
                 (!limit.max || *j.value <= *limit.max);
        out.push_back(j);
    }
    return out;
}

std::string number_text(double value)
{
    char text[64];
    // Below 1e15 a double holds whole numbers exactly, so 31 gives "31"; 0.1234567 gives
    // "0.123457" and 2e15 gives "2e+15".
    if (std::fabs(value) < 1e15 && value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.6g", value);
    }
    return text;
}

}  // namespace station
