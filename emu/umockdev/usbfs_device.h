// One emulated module under umockdev, as usbfs shows it to a program: the usbdevfs ioctls on its
// node turned into calls of the attached module (attached_module.h) and its completions back
// into reaped URBs, with what usbfs itself enforces (interface claims per open file, the URBs of
// each file kept apart, those of a closed file killed).
//
// Threads: umockdev calls the handler on its own worker thread; only that thread touches the
// ioctl data. The testbed's waker thread calls tick() and next_due(). Shared::mutex guards all
// device state.
#ifndef EMU_USBFS_DEVICE_H
#define EMU_USBFS_DEVICE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <umockdev.h>

#include "attached_module.h"
#include "claims.h"
#include "device_node.h"
#include "event_log.h"
#include "module.h"

namespace emu {

// What the devices of one testbed share.
struct Shared {
    explicit Shared(std::size_t max_log_bytes) : log(max_log_bytes) {}

    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    EventLog log;
    GMainContext* worker = nullptr;  // umockdev's ioctl thread, seen from the first ioctl
};

class UsbfsDevice {
public:
    UsbfsDevice(Shared& shared, int index, const Module& module, int busnum, int devnum,
                int port = 0);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // Makes the node and its sysfs entry; ioctls on the node arrive from then on.
    void attach();
    // No more ioctls (on umockdev's worker thread).
    void disconnect() { node_.disconnect(); }

    // Under the lock: unplugged from outside, as a cable pulled. What is in flight ends with
    // -ESHUTDOWN and every later ioctl of a file still open fails with ENODEV.
    void unplug(Clock::time_point now);
    // Then, without the lock (umockdev's own calls): the device leaves sysfs and /dev with a
    // "remove" uevent.
    void leave() { node_.remove(); }

    // Whether a program has had the device open and has closed it again (every file that
    // opened it is closed). On umockdev's worker thread, which alone sees the connections end.
    bool opened_and_closed() const;
    // Whether a file that opened the device is open now.
    bool held_open() const;

    // Under the lock: the earliest future moment at which something happens.
    std::optional<Clock::time_point> next_due(Clock::time_point now) const
    {
        return module_.next_due(now);
    }
    // Under the lock: lets the module's time pass to now and makes the node tell the truth about
    // reaping.
    void tick(Clock::time_point now);

private:
    // An URB submitted and not yet reaped, as the client's memory holds it. Like usbfs, which
    // keeps the URBs of each open file apart, only the file that submitted it may reap or
    // discard it.
    struct Urb {
        UMockdevIoctlData* data = nullptr;     // struct usbdevfs_urb, resolved at submit
        UMockdevIoctlData* buffer = nullptr;   // its data buffer
        UMockdevIoctlClient* owner = nullptr;  // the open file it came through (a reference)
        std::uint64_t address = 0;             // the client's address of the struct
        std::uint8_t endpoint = 0;
        int length = 0;
    };
    static void release(Urb& urb, bool at_teardown = false);

    static gboolean on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                             gpointer self);
    gboolean handle(UMockdevIoctlClient* client);

    void log_ioctl(const char* name, long value, int result, Clock::time_point now);
    void end_urbs_of_closed_files(Clock::time_point now);
    int set_configuration(long value, Clock::time_point now);
    int clear_halt(long endpoint, UMockdevIoctlClient* client, Clock::time_point now);
    void log_refused_submit(UMockdevIoctlData* arg, int error, Clock::time_point now);
    void submit(UMockdevIoctlData* arg, UMockdevIoctlClient* client, Clock::time_point now,
                long& result, int& error);
    void reap(UMockdevIoctlData* arg, UMockdevIoctlClient* client, Clock::time_point now,
              long& result, int& error);
    void discard(UMockdevIoctlData* arg, UMockdevIoctlClient* client, Clock::time_point now,
                 long& result, int& error);

    Shared& shared_;
    AttachedModule module_;
    DeviceNode node_;
    Claims claims_;
    std::vector<UMockdevIoctlClient*> opens_;  // the files that opened it (references)
    std::map<std::uint64_t, Urb> urbs_;        // by the number the module knows them by
    std::deque<Finished> ready_;  // ended, in the order they ended; reaped from the front
    const int claim_errno_;       // Module::claim_errno: every claim refused with it
};

}  // namespace emu

#endif
