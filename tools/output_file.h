// Where the inspector's encoded bytes go: memory (the PNG inside the page), or a file written
// whole or not at all (the PNG, the page; whole_file.h says how).
#ifndef TOOLS_OUTPUT_FILE_H
#define TOOLS_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "whole_file.h"

namespace inspect {

// Where encoded bytes go as they are made.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False once a write has failed; failure() then says why.
    virtual bool write(const std::uint8_t* data, std::size_t len) = 0;
    virtual const std::string& failure() const = 0;
};

// Bytes kept in memory.
class StringSink : public ByteSink {
public:
    bool write(const std::uint8_t* data, std::size_t len) override;
    const std::string& failure() const override { return failure_; }
    std::string bytes;

private:
    std::string failure_;
};

// Bytes into a new file beside a path, put at the path by commit() (whole_file::NewFile).
class FileSink : public ByteSink {
public:
    // False with "PATH: reason" in error when nothing may be written at path.
    bool open(const std::string& path, std::string& error) { return file_.open(path, error); }
    bool write(const std::uint8_t* data, std::size_t len) override
    {
        return file_.write(data, len);
    }
    const std::string& failure() const override { return file_.failure(); }
    // False with "PATH: reason" in error when the file could not be put in place whole.
    bool commit(std::string& error) { return file_.commit(error); }

private:
    whole_file::NewFile file_;
};

}  // namespace inspect

#endif
