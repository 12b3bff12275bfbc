// The limits file: one limit a line, "MEASURE MIN MAX", each bound a number (decimal, or 0x and
// hex digits) or "-" for none; "#" starts a comment; blank lines are skipped. A measure is one
// of measure_kinds(), named at most once. Read whole before anything is tested.
#ifndef STATION_LIMIT_FILE_H
#define STATION_LIMIT_FILE_H

#include <optional>
#include <string>
#include <vector>

#include "measures.h"

namespace station {

struct Limit {
    const MeasureKind* kind = nullptr;
    std::optional<double> min;
    std::optional<double> max;
    int line = 0;  // in the limits file
};

struct Limits {
    std::string file;  // "" when no file was given: no limits
    std::vector<Limit> limits;
};

// The most bytes a limits file may hold: every measure with a comment is far less.
constexpr std::size_t MAX_LIMITS_FILE = 64 * 1024;

// Parses the text of a limits file named file; false with one line "FILE:LINE: what is wrong"
// (or "FILE: ...") in error.
bool parse_limits(const std::string& file, const std::string& text, Limits& out,
                  std::string& error);

// Reads and parses the limits file at path: a regular file of at most MAX_LIMITS_FILE bytes,
// never waited on (a FIFO, a device).
bool load_limits(const std::string& path, Limits& out, std::string& error);

struct Judged {
    Limit limit;
    std::optional<double> value;
    bool held = false;
};

// Each limit against the measures of a run; an unmeasured value does not hold.
std::vector<Judged> judge(const Limits& limits, const std::vector<Measured>& measured);

// A value as the records give it: an integer without decimals, else up to 6 significant digits.
std::string number_text(double value);

}  // namespace station

#endif
