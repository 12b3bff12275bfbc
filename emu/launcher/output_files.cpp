// The record and the log of a launcher run (output_files.h).
#include "output_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "error_lines.h"
#include "usbmon.h"

namespace emu {

namespace {

constexpr std::size_t EVENTS_PER_BATCH = 4096;
constexpr std::size_t TEXT_BLOCK = 64 * 1024;

bool is_file(const std::string& path)
{
    return !path.empty() && path != "-";
}

// The new files of the run's outputs, by name, for remove_temporary_outputs(): fixed buffers
// that a signal handler may read, filled before the run starts, emptied once they are written.
constexpr std::size_t MAX_TEMPORARIES = 2;
char temporaries[MAX_TEMPORARIES][PATH_MAX];
std::atomic<std::size_t> temporaries_kept{0};

void keep_temporary(const std::string& path)
{
    const std::size_t n = temporaries_kept.load();
    if (n < MAX_TEMPORARIES && !path.empty() && path.size() < PATH_MAX) {
        std::memcpy(temporaries[n], path.c_str(), path.size() + 1);
        temporaries_kept = n + 1;
    }
}

}  // namespace

OutputFiles::OutputFiles(std::string record_path, std::string log_path)
    : record_path_(std::move(record_path)), log_path_(std::move(log_path))
{
}

OutputFiles::~OutputFiles()
{
    forget_temporaries();
}

void OutputFiles::forget_temporaries()
{
    temporaries_kept = 0;
}

bool OutputFiles::prepare()
{
    std::string why;
    if (is_file(record_path_) && !record_.open(record_path_, why)) {
        error_line("cannot write the record: " + why);
        return false;
    }
    keep_temporary(record_.temporary());
    if (is_file(log_path_) && !log_.open(log_path_, why)) {
        error_line("cannot write the log: " + why);
        return false;
    }
    keep_temporary(log_.temporary());
    return true;
}

bool OutputFiles::write(const EventLog& log)
{
    // Once written, each new file is in place or gone; until then a fault removes it.
    struct Forget {
        OutputFiles& files;
        ~Forget() { files.forget_temporaries(); }
    } forget{*this};
    bool written = true;
    if (!record_path_.empty()) {
        if (const std::string why = write_record(log); !why.empty()) {
            error_line("cannot write the record: " + why);
            written = false;
        }
    }
    if (!log_path_.empty()) {
        if (const std::string why = write_log(log); !why.empty()) {
            error_line("cannot write the log: " + why);
            written = false;
        }
    }
    return written;
}

std::string OutputFiles::write_record(const EventLog& log)
{
    // The packets of a batch of events at a time.
    UsbmonPackets packets(log.origin(), log.wall_origin());
    std::size_t next_event = 0;
    const auto next = [&]() {
        std::vector<UsbmonPacket> batch;
        while (batch.empty()) {
            const std::size_t n = log.for_each([&](const Event& e) { packets.add(e, batch); },
                                               next_event, EVENTS_PER_BATCH);
            if (n == 0) {
                break;
            }
            next_event += n;
        }
        return batch;
    };
    // libpcap writes through a stream of its own, on a copy of the descriptor (of standard
    // output for "-"): write_usbmon checks its writes, its flush, its sync and its close (a
    // failure that the close of the copy reports is not reported again on the new file's own
    // descriptor); commit() then syncs and closes the new file and puts it in place.
    const int fd = ::dup(record_path_ == "-" ? STDOUT_FILENO : record_.fd());
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const std::string why = record_path_ + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return why;
    }
    const std::string why = write_usbmon(stream, record_path_, next);
    if (!why.empty() || record_path_ == "-") {
        return why;
    }
    std::string failed;
    return record_.commit(failed) ? "" : failed;
}

std::string OutputFiles::write_log(const EventLog& log)
{
    // A block of lines at a time.
    std::string block;
    std::string failed;
    const auto put = [&](bool last) {
        if (block.size() < TEXT_BLOCK && !last) {
            return;
        }
        if (log_path_ == "-") {
            if (failed.empty() &&
                (std::fwrite(block.data(), 1, block.size(), stderr) != block.size() ||
                 std::fflush(stderr) != 0)) {
                failed = std::string("standard error: ") + std::strerror(errno);
            }
        } else {
            log_.write(block.data(), block.size());  // commit says why one failed
        }
        block.clear();
    };
    log.for_each([&](const Event& e) {
        block += describe(e, log.origin());
        block += '\n';
        put(false);
    });
    put(true);
    if (log_path_ == "-") {
        return failed;
    }
    std::string why;
    return log_.commit(why) ? "" : why;
}

void remove_temporary_outputs()
{
    const std::size_t n = temporaries_kept.load();
    for (std::size_t i = 0; i < n && i < MAX_TEMPORARIES; ++i) {
        ::unlink(temporaries[i]);
    }
}

}  // namespace emu
