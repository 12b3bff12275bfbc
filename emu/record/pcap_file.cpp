#include "pcap_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {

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
    // A write that failed on the way leaves the error flag set, even if the flush succeeds.
    const bool flushed = pcap_dump_flush(dumper) == 0 && std::ferror(pcap_dump_file(dumper)) == 0;
    const int saved_errno = errno;
    pcap_dump_close(dumper);
    pcap_close(dead);
    if (!flushed) {
        return path + ": " + std::strerror(saved_errno);
    }
    return "";
}

}  // namespace emu
