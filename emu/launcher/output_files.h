// The files a launcher run leaves (--record, --log), whether a program ran under umockdev or the
// modules were served over USB/IP or as a gadget: each made as a new file beside its path before
// anything runs, so that a path that cannot be written is found out at once, and put in place whole
// after the run (whole_file.h). "-" is a standard stream instead: the record on standard output,
// the log on standard error.
#ifndef EMU_OUTPUT_FILES_H
#define EMU_OUTPUT_FILES_H

#include <chrono>
#include <string>
#include <vector>

#include "event_log.h"
#include "whole_file.h"

namespace emu {

class OutputFiles {
public:
    // Empty paths: no record, no log.
    OutputFiles(std::string record_path, std::string log_path);

    // Makes the new files. False, with one line on standard error that says which cannot be
    // written and why, if one cannot.
    bool prepare();

    // Writes the record of the log's events (times made real by its origin and wall origin)
    // and the log's text, and puts each in place, reading the log in place: what it takes
    // beside the log is a batch of packets and a block of text. False, with a line on standard
    // error for each that failed, if not all was written; a file that failed is gone, and what
    // stood at its path is as it was.
    bool write(const EventLog& log);

    // While it lives and its new files stand, the OutputFiles of the run, whose new files
    // remove_temporary_outputs() removes.
    ~OutputFiles();
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;

private:
    void forget_temporaries();
    std::string write_record(const EventLog& log);
    std::string write_log(const EventLog& log);

    std::string record_path_;
    std::string log_path_;
    whole_file::NewFile record_;
    whole_file::NewFile log_;
};

// Removes the new files of the run's outputs that are not yet in place, from a fatal signal's
// handler (async-signal-safe: it only unlinks names made before).
void remove_temporary_outputs();

}  // namespace emu

#endif
