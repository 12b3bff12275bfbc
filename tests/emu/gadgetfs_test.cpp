// What the gadget transport writes to gadgetfs and reads from it, without a controller: the
// descriptors as the kernel's dev_config() and ep_config() check them, and ep0's events.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/usb/gadgetfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gadget_device.h"
#include "gadgetfs.h"
#include "module.h"

namespace {

using emu::Bytes;

std::uint32_t tag_of(const Bytes& b)
{
    std::uint32_t t = 0;
    std::memcpy(&t, b.data(), sizeof t);
    return t;
}

TEST(Gadgetfs, DeviceSetupIsTwoSpeedsOfOneConfigurationThenTheDevice)
{
    const Bytes b = emu::gadget::device_setup(emu::reference_module());
    ASSERT_EQ(tag_of(b), 0U);
    std::size_t at = 4;
    for (const int packet : {64, 512}) {
        ASSERT_LT(at + 9, b.size());
        EXPECT_EQ(b[at + 1], 2) << "a configuration descriptor";
        const std::size_t total = b[at + 2] | b[at + 3] << 8U;
        EXPECT_EQ(b[at + 5], 1) << "configuration value 1";
        for (std::size_t d = at; d < at + total; d += b[d]) {
            if (b[d + 1] == 5) {
                EXPECT_EQ(b[d + 4] | b[d + 5] << 8U, packet)
                    << "endpoint 0x" << std::hex << int(b[d + 2]);
            }
        }
        at += total;
    }
    ASSERT_EQ(b.size() - at, 18U) << "the device descriptor ends it";
    EXPECT_EQ(b[at + 1], 1);
    EXPECT_EQ(b[at + 8] | b[at + 9] << 8U, emu::MODULE_VID);
    EXPECT_EQ(b[at + 17], 1) << "gadgetfs takes one configuration only";
}

TEST(Gadgetfs, EndpointSetupAndFiles)
{
    const Bytes b = emu::gadget::endpoint_setup(emu::EP_REPLY);
    ASSERT_EQ(b.size(), 4U + 7 + 7);
    EXPECT_EQ(tag_of(b), 1U);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 11), (Bytes{7, 5, 0x82, 2, 64, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 11, b.end()), (Bytes{7, 5, 0x82, 2, 0, 2, 0}));

    // dummy_hcd's names, and a controller whose endpoint numbers are the addresses.
    const std::vector<std::string> dummy = {"dummy_udc",  "ep1in-bulk", "ep2out-bulk",
                                            "ep2in-bulk", "ep-aout",    "ep-bout"};
    const std::vector<std::string> numbered = {"musb-hdrc", "ep1in", "ep1out", "ep2in", "ep3out"};
    struct Case {
        std::uint8_t endpoint;
        std::string on_dummy, on_numbered;
    };
    for (const Case& c : {Case{0x03, "ep-aout", "ep3out"}, Case{0x82, "ep2in-bulk", "ep2in"},
                          Case{0x81, "ep1in-bulk", "ep1in"}}) {
        const auto names = emu::gadget::endpoint_files(c.endpoint);
        EXPECT_EQ(emu::gadget::first_present(names, dummy), c.on_dummy);
        EXPECT_EQ(emu::gadget::first_present(names, numbered), c.on_numbered);
    }
    EXPECT_EQ(emu::gadget::first_present(emu::gadget::endpoint_files(0x81), {"ep5in-int"}), "");
}

TEST(Gadgetfs, Ep0Events)
{
    usb_gadgetfs_event raw[3] = {};
    raw[0].type = GADGETFS_CONNECT;
    raw[0].u.speed = USB_SPEED_HIGH;
    raw[1].type = GADGETFS_SETUP;
    const std::uint8_t setup[8] = {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00};
    std::memcpy(&raw[1].u.setup, setup, sizeof setup);
    raw[2].type = GADGETFS_SUSPEND;
    std::uint8_t bytes[sizeof raw + 5];
    std::memcpy(bytes, raw, sizeof raw);
    const auto events = emu::gadget::parse_events(bytes, sizeof bytes);  // a torn tail is none
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].type, emu::gadget::Ep0Event::Type::Connect);
    EXPECT_EQ(events[0].speed, USB_SPEED_HIGH);
    EXPECT_EQ(events[1].type, emu::gadget::Ep0Event::Type::Setup);
    EXPECT_EQ(events[1].setup.request_type, 0x80);
    EXPECT_EQ(events[1].setup.request, 0x06);
    EXPECT_EQ(events[1].setup.value, 0x0302);
    EXPECT_EQ(events[1].setup.index, 0x0409);
    EXPECT_EQ(events[1].setup.length, 255);
    EXPECT_EQ(events[2].type, emu::gadget::Ep0Event::Type::Suspend);
}

// A failed read of ep0's events that ends the serving, and one that does not: the host giving up
// on a control request (EIDRM) is the second kind.
TEST(Gadgetfs, Ep0ReadErrors)
{
    for (const int error : {EAGAIN, EINTR, EIDRM}) {
        EXPECT_FALSE(emu::gadget::ep0_read_fatal(error)) << strerrorname_np(error);
    }
    for (const int error : {EIO, ENODEV, EBADF, EFAULT}) {
        EXPECT_TRUE(emu::gadget::ep0_read_fatal(error)) << strerrorname_np(error);
    }
}

// An IN transfer's bytes offered to the host end as the host took them: fewer than were offered
// (a short read), all of them, or none with the I/O's error.
TEST(Gadgetfs, InTransferEndsWithWhatTheHostTook)
{
    emu::Bytes offered(38428);
    for (std::size_t i = 0; i < offered.size(); ++i) {
        offered[i] = static_cast<std::uint8_t>(i * 7);
    }
    struct Case {
        long result;
        int status, actual;
    };
    for (const Case& c : {Case{512, 0, 512}, Case{38428, 0, 38428}, Case{0, 0, 0},
                          Case{-ESHUTDOWN, -ESHUTDOWN, 0}, Case{-ECONNRESET, -ECONNRESET, 0}}) {
        SCOPED_TRACE(c.result);
        const emu::Finished f = emu::gadget::in_taken(9, 0x81, offered, c.result);
        EXPECT_EQ(f.id, 9U);
        EXPECT_EQ(f.endpoint, 0x81);
        EXPECT_EQ(f.length, 38428);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.actual, c.actual);
        EXPECT_EQ(f.data, emu::Bytes(offered.begin(), offered.begin() + c.actual));
    }
}

// The controller is a plain name of a file in a gadgetfs mount: a path, or a name in a folder
// that is no gadgetfs (a FIFO or a plain file there), is refused before anything is opened or
// written, and a FIFO never keeps the refusal waiting.
TEST(Gadgetfs, OnlyAControllerFileOfAGadgetfsIsServed)
{
    char folder_template[] = "/tmp/gadgetfs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
    std::ofstream(folder + "/plain") << "as it was";

    struct Case {
        std::string udc;
        std::string refusal;
    };
    const std::string no_path =
        "a controller is named by its file in " + folder + ", not by a path";
    const std::string no_gadgetfs = folder + " is no gadgetfs mount";
    for (const Case& c : {Case{"../victim", no_path}, Case{"a/b", no_path}, Case{".", no_path},
                          Case{"..", no_path}, Case{"", no_path}, Case{"fifo", no_gadgetfs},
                          Case{"plain", no_gadgetfs}, Case{"nonesuch", no_gadgetfs}}) {
        SCOPED_TRACE(c.udc);
        EXPECT_EQ(emu::gadget::controller_refusal(c.udc, folder).rfind(c.refusal, 0), 0U)
            << emu::gadget::controller_refusal(c.udc, folder);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(emu::gadget::GadgetDevice(emu::reference_module(), c.udc, folder),
                     std::runtime_error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    std::ifstream plain(folder + "/plain");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "as it was");
    struct stat st = {};
    ASSERT_EQ(::stat((folder + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::filesystem::remove_all(folder);
}

}  // namespace
