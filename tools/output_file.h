// The files the inspector writes (the PNG, the page) are written whole or not at all: the bytes
// go into a new file of the inspector's own beside the path, created exclusively and never
// through a link, and only a complete file is renamed onto the path. Whatever is at the path
// stays as it was until then; anything but a regular file there is refused, never replaced.
#ifndef TOOLS_OUTPUT_FILE_H
#define TOOLS_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// Whether a file may be written at path: nothing there yet, or a regular file to replace.
// False with the reason (a link, a FIFO, a device, a folder stands there) in error.
bool can_replace(const std::string& path, std::string& error);

// A new file beside path, renamed onto path by commit(); removed if it is never committed.
class NewFile : public ByteSink {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() override;

    // Checks path with can_replace and creates the new file; false with the reason in error.
    bool open(const std::string& path, std::string& error);
    bool write(const std::uint8_t* data, std::size_t len) override;
    const std::string& failure() const override { return failure_; }
    // Flushes the new file to its device, closes it and renames it onto the path; on any
    // failure removes it and returns false with the reason in error.
    bool commit(std::string& error);

private:
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    std::string failure_;
};

}  // namespace inspect

#endif
