#include "pcap_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace emu {

namespace {

// Whether a failed fsync only says that what the stream writes to cannot be synced (a pipe, a
// terminal, standard output), not that its bytes were lost.
bool cannot_be_synced(int error)
{
    return error == EINVAL || error == EROFS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Flushes the capture's stream, syncs it to its device where it has one, and closes it: 0, or
// the errno of the first step that failed. libpcap's own pcap_dump_close() is the stream's
// fclose() with its result dropped, and a close can be the first word that the data never
// reached the disk (a network file system's), so the stream is closed here instead. The dumper
// of pcap_dump_fopen() holds nothing but the stream.
int finish(pcap_dumper_t* dumper)
{
    std::FILE* stream = pcap_dump_file(dumper);
    int error = 0;
    // A write that failed on the way leaves the error flag set, even if the flush succeeds.
    if (pcap_dump_flush(dumper) != 0 || std::ferror(stream) != 0) {
        error = errno != 0 ? errno : EIO;
    } else if (::fsync(::fileno(stream)) != 0 && !cannot_be_synced(errno)) {
        error = errno;
    }
    if (std::fclose(stream) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    return error;
}

}  // namespace

void dump_packet(pcap_dumper_t* dumper, std::int64_t ts_sec, std::int32_t ts_usec,
                 const std::vector<std::uint8_t>& bytes)
{
    pcap_pkthdr record = {};
    record.ts.tv_sec = static_cast<time_t>(ts_sec);
    record.ts.tv_usec = static_cast<suseconds_t>(ts_usec);
    record.len = static_cast<bpf_u_int32>(bytes.size());
    record.caplen = static_cast<bpf_u_int32>(std::min<std::size_t>(bytes.size(), PCAP_SNAP_LEN));
    pcap_dump(reinterpret_cast<u_char*>(dumper), &record, bytes.data());
}

std::string write_pcap(std::FILE* file, const std::string& path, int link_type,
                       const char* link_name, const std::function<void(pcap_dumper_t*)>& fill)
{
    pcap_t* dead = pcap_open_dead(link_type, PCAP_SNAP_LEN);
    if (dead == nullptr) {
        std::fclose(file);
        return path + ": libpcap cannot make a " + link_name + " capture";
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, file);
    if (dumper == nullptr) {
        std::string why = path + ": " + pcap_geterr(dead);
        std::fclose(file);
        pcap_close(dead);
        return why;
    }
    fill(dumper);
    const int error = finish(dumper);
    pcap_close(dead);
    if (error != 0) {
        return path + ": " + std::strerror(error);
    }
    return "";
}

}  // namespace emu
