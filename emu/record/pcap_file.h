// A pcap file written through libpcap, a packet at a time: what a usbmon and a USBPcap capture
// share. Each packet's layout is its writer's own (usbmon.cpp, usbpcap.cpp).
#ifndef EMU_PCAP_FILE_H
#define EMU_PCAP_FILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace emu {

// What the field's capture tools use by default; a packet longer than this is cut.
constexpr int PCAP_SNAP_LEN = 262144;

// One packet into the capture, with its time stamp; cut at the snap length, its whole length
// kept in its record.
void dump_packet(pcap_dumper_t* dumper, std::int64_t ts_sec, std::int32_t ts_usec,
                 const std::vector<std::uint8_t>& bytes);

// A capture of link type link_type (named link_name in messages) into file, of the packets that
// fill() dumps; file is then flushed, synced to its device (where it has one: not a pipe) and
// closed. Returns "" or the reason it could not; path is the file's name in messages. A write
// that failed on the way, a failed sync or a failed close fails the whole capture.
std::string write_pcap(std::FILE* file, const std::string& path, int link_type,
                       const char* link_name, const std::function<void(pcap_dumper_t*)>& fill);

}  // namespace emu

#endif
