// The command exchange and the frame capture, called in-process on a module opened through the
// real libusb, with the emulated module on the other side.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "testbed.h"
#include "tool_run.h"
#include "usb_ffc.h"

namespace {

using emu::Bytes;
using emu::Event;
namespace fs = std::filesystem;

// A module opened, configured and claimed as the capture sequence leaves it.
class OpenModule {
public:
    explicit OpenModule(const emu::Module& module)
    {
        bed_.add(module);
        if (libusb_init(&context_) != 0) {
            throw std::runtime_error("libusb_init failed");
        }
        handle_ = libusb_open_device_with_vid_pid(context_, DEVICE_VID, module.pid);
        if (handle_ == nullptr) {
            throw std::runtime_error("module did not open");
        }
        libusb_set_configuration(handle_, 1);
        libusb_claim_interface(handle_, 0);
    }
    ~OpenModule()
    {
        if (handle_ != nullptr) {
            libusb_close(handle_);
        }
        libusb_exit(context_);
    }
    OpenModule(const OpenModule&) = delete;
    OpenModule& operator=(const OpenModule&) = delete;

    libusb_device_handle* handle() const { return handle_; }

    std::vector<Event> traffic(Event::Type type, std::uint8_t endpoint = 0) const
    {
        return ffc_test::events_of(bed_.events(), type, endpoint);
    }

private:
    emu::Testbed bed_;  // before libusb_init, after libusb_exit
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

template <typename Call>
std::string printed_by(Call call)
{
    ::testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

using ffc_test::concat;
using ffc_test::header_read;
using ffc_test::pattern;

// ---- The command exchange --------------------------------------------------------------------

struct ExchangeCase {
    const char* name;
    void (*module)(emu::Module&);
    std::uint32_t command;
    std::string line;
    int result;
    bool reads;  // a reply read follows the write
};

std::vector<ExchangeCase> exchange_cases()
{
    return {
        {"ReferenceReply", [](emu::Module&) {}, CMD_FFC,
         "[label] cmd 6bb6b672 -> 6bb6b672 (8 bytes)\n", 0, true},
        {"ExactFourBytes",
         [](emu::Module& m) {
             m.reply_script = {emu::data({0x78, 0x56, 0x34, 0x12})};
         },
         CMD_START, "[label] cmd 6bb6b673 -> 12345678 (4 bytes)\n", 0, true},
        {"WordFromTheFirstFourOfALongReply",
         [](emu::Module& m) {
             m.reply_script = {emu::data(concat({1, 0, 0, 0}, Bytes(4092, 0xEE)))};
         },
         CMD_STOP, "[label] cmd 6bb6b674 -> 00000001 (4096 bytes)\n", 0, true},
        {"ShortReplyShowsZerosPastItsEnd",
         [](emu::Module& m) {
             m.reply_script = {emu::data({0xAB, 0xCD, 0xEF})};
         },
         CMD_FFC, "[label] cmd 6bb6b672 -> 00efcdab (3 bytes)\n", 0, true},
        {"EmptyReplyIsASuccess", [](emu::Module& m) { m.reply_script = {emu::data({})}; }, CMD_FFC,
         "[label] cmd 6bb6b672 -> 00000000 (0 bytes)\n", 0, true},
        {"AllOnesWordIsASuccessToo",
         [](emu::Module& m) {
             m.reply_script = {emu::data({0xFF, 0xFF, 0xFF, 0xFF})};
         },
         CMD_FFC, "[label] cmd 6bb6b672 -> ffffffff (4 bytes)\n", 0, true},
        {"WriteTakenShortIsNotNoticed", [](emu::Module& m) { m.write_default.accept_len = 2; },
         CMD_FFC, "[label] cmd 6bb6b672 -> 6bb6b672 (8 bytes)\n", 0, true},
        {"WriteTimesOut", [](emu::Module& m) { m.write_default = emu::never(); }, CMD_FFC,
         "[label] WRITE 6bb6b672 failed: LIBUSB_ERROR_TIMEOUT\n", LIBUSB_ERROR_TIMEOUT, false},
        {"WriteStalls", [](emu::Module& m) { m.write_default = emu::stall(); }, CMD_START,
         "[label] WRITE 6bb6b673 failed: LIBUSB_ERROR_PIPE\n", LIBUSB_ERROR_PIPE, false},
        {"ReplyTimesOut",
         [](emu::Module& m) {
             m.reply_reference = false;
             m.reply_default = emu::never();
         },
         CMD_FFC, "[label] READ after 6bb6b672: LIBUSB_ERROR_TIMEOUT\n", LIBUSB_ERROR_TIMEOUT,
         true},
        {"ReplyFailsAfterSomeBytes",
         [](emu::Module& m) {
             m.reply_script = {emu::error(-EPROTO, {1, 2, 3, 4, 5, 6})};
         },
         CMD_FFC, "[label] READ after 6bb6b672: LIBUSB_ERROR_IO\n", LIBUSB_ERROR_IO, true},
        {"ReplyStalls", [](emu::Module& m) { m.reply_script = {emu::stall()}; }, CMD_STOP,
         "[label] READ after 6bb6b674: LIBUSB_ERROR_PIPE\n", LIBUSB_ERROR_PIPE, true},
    };
}

void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, PrintsOneLineAndReturnsTheTransferResult)
{
    const ExchangeCase& c = GetParam();
    emu::Module module = emu::reference_module();
    c.module(module);
    OpenModule open(module);

    int result = 1;
    const std::string printed =
        printed_by([&] { result = send4(open.handle(), c.command, "label"); });

    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(result, c.result);
    const auto writes = open.traffic(Event::Type::Submit, EP_CMD_OUT);
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].data, ffc_test::le32_bytes(c.command));
    const auto reads = open.traffic(Event::Type::Submit, EP_REPLY_IN);
    ASSERT_EQ(reads.size(), c.reads ? 1U : 0U);
    if (c.reads) {
        EXPECT_EQ(reads[0].length, REPLY_READ_LEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Exchange, ::testing::ValuesIn(exchange_cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(ExchangeWire, CommandWordsGoLeastSignificantByteFirst)
{
    OpenModule open(emu::reference_module());
    const std::string printed = printed_by([&] {
        send4(open.handle(), CMD_FFC, "a");
        send4(open.handle(), CMD_START, "b");
        send4(open.handle(), CMD_STOP, "c");
    });
    EXPECT_EQ(printed,
              "[a] cmd 6bb6b672 -> 6bb6b672 (8 bytes)\n"
              "[b] cmd 6bb6b673 -> 6bb6b673 (8 bytes)\n"
              "[c] cmd 6bb6b674 -> 6bb6b674 (8 bytes)\n");
    const auto writes = open.traffic(Event::Type::Submit, EP_CMD_OUT);
    ASSERT_EQ(writes.size(), 3U);
    EXPECT_EQ(writes[0].data, (Bytes{0x72, 0xB6, 0xB6, 0x6B}));
    EXPECT_EQ(writes[1].data, (Bytes{0x73, 0xB6, 0xB6, 0x6B}));
    EXPECT_EQ(writes[2].data, (Bytes{0x74, 0xB6, 0xB6, 0x6B}));
}

// Each transfer is bounded by its own 2000 ms time-out.
TEST(ExchangeWire, EachTransferWaitsItsTimeOut)
{
    emu::Module module = emu::reference_module();
    module.reply_reference = false;
    OpenModule open(module);
    printed_by([&] { send4(open.handle(), CMD_FFC, "x"); });
    const auto submit = open.traffic(Event::Type::Submit, EP_REPLY_IN);
    const auto discard = open.traffic(Event::Type::Discard, EP_REPLY_IN);
    ASSERT_EQ(submit.size(), 1U);
    ASSERT_EQ(discard.size(), 1U);
    const double waited = ffc_test::ms_between(submit[0], discard[0]);
    EXPECT_GE(waited, 1990.0);  // libusb starts the clock just before the submit reaches us
    EXPECT_LT(waited, 2500.0);
}

// ---- The frame capture -----------------------------------------------------------------------

Bytes first(const Bytes& b, std::size_t n)
{
    Bytes out(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
    out.resize(n, 0);
    return out;
}

struct CaptureCase {
    const char* name;
    std::vector<emu::Completion> stream;  // reads on the frame endpoint, in order
    int header_reads;                     // expected reads of 64 bytes
    Bytes file_header;                    // expected first 28 bytes of the file
    Bytes frame;                          // what the frame read delivers
    unsigned counter;                     // expected in the report line
};

std::vector<CaptureCase> capture_cases()
{
    using emu::data;
    const Bytes body = pattern(38428, 3);
    const Bytes junk = pattern(64, 0x90);
    std::vector<CaptureCase> all;
    all.push_back({"FirstReadHoldsTheHeader",
                   {data(header_read(7)), data(body)},
                   1,
                   header_read(7),
                   body,
                   7});
    all.push_back({"BytesPastTheHeaderAreNotKept",
                   {data(header_read(8, 64)), data(body)},
                   1,
                   first(header_read(8, 64), 28),
                   body,
                   8});
    all.push_back({"ShortHeaderIsRejected",
                   {data(first(header_read(1), 27)), data(header_read(2)), data(body)},
                   2,
                   header_read(2),
                   body,
                   2});
    all.push_back({"MarkerOnlyCountsAtTheStart",
                   {data(concat({0}, header_read(3))), data(header_read(4)), data(body)},
                   2,
                   header_read(4),
                   body,
                   4});
    std::vector<emu::Completion> late(19, data(junk));
    late.push_back(data(header_read(20)));
    late.push_back(data(body));
    all.push_back({"AcceptedAtTheTwentiethRead", late, 20, header_read(20), body, 20});
    std::vector<emu::Completion> none(20, data(junk));
    none.push_back(data(body));
    // The file and the counter then hold what the last read of the search left.
    const unsigned junk_counter = ffc_test::le32(junk, 4);
    all.push_back(
        {"NoHeaderInTwentyReadsStillSaves", none, 20, first(junk, 28), body, junk_counter});
    all.push_back({"ErroredReadWithAWholeHeaderIsAccepted",
                   {emu::error(-EPROTO, header_read(5)), data(body)},
                   1,
                   header_read(5),
                   body,
                   5});
    all.push_back({"TimedOutReadWithAWholeHeaderIsAccepted",
                   {emu::never(header_read(6)), data(body)},
                   1,
                   header_read(6),
                   body,
                   6});
    all.push_back({"ShortFrameLeavesZeros",
                   {data(header_read(9)), data(pattern(1000))},
                   1,
                   header_read(9),
                   pattern(1000),
                   9});
    all.push_back({"TimedOutFrameLeavesZeros",
                   {data(header_read(10)), emu::never()},
                   1,
                   header_read(10),
                   {},
                   10});
    all.push_back({"LongFrameIsCutAt38428",
                   {data(header_read(11)), data(pattern(40000))},
                   1,
                   header_read(11),
                   pattern(40000),
                   11});
    all.push_back({"CounterIsUnsigned",
                   {data(header_read(0xFFFFFFFFU)), data(body)},
                   1,
                   header_read(0xFFFFFFFFU),
                   body,
                   4294967295U});
    return all;
}

emu::Module streaming(const std::vector<emu::Completion>& stream)
{
    emu::Module m = emu::reference_module();
    m.frames.needs_start = false;
    m.frames.generate = false;
    m.frames.script = stream;
    return m;
}

void PrintTo(const CaptureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(FrameCapture, SavesTheHeaderAndTheFrameAndReports)
{
    const CaptureCase& c = GetParam();
    OpenModule open(streaming(c.stream));
    const std::string path = ffc_test::fresh_work_dir() + "/capture.bin";

    const std::string printed = printed_by([&] { grab(open.handle(), path.c_str()); });

    EXPECT_EQ(printed, "saved " + path + " (cnt=" + std::to_string(c.counter) + ")\n");
    const auto reads = open.traffic(Event::Type::Submit, EP_FRAME_IN);
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(c.header_reads) + 1);
    for (int i = 0; i < c.header_reads; ++i) {
        EXPECT_EQ(reads[static_cast<std::size_t>(i)].length, HEADER_READ_LEN);
    }
    EXPECT_EQ(reads.back().length, FRAME_READ_LEN);
    EXPECT_EQ(ffc_test::read_file(path), concat(c.file_header, first(c.frame, 38428)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameCapture, ::testing::ValuesIn(capture_cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

const std::vector<emu::Completion> ONE_FRAME = {emu::data(header_read(1)),
                                                emu::data(pattern(38428))};

TEST(CaptureFile, ExistingFileIsReplaced)
{
    OpenModule open(streaming(ONE_FRAME));
    const std::string path = ffc_test::fresh_work_dir() + "/capture.bin";
    std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
    printed_by([&] { grab(open.handle(), path.c_str()); });
    EXPECT_EQ(ffc_test::read_file(path), concat(header_read(1), pattern(38428)));
}

// A capture file that cannot be made is reported as such, never as saved, and leaves nothing
// behind in the folder.
TEST(CaptureFile, FailureIsReportedNotSaved)
{
    const std::string dir = ffc_test::fresh_work_dir();
    fs::create_directory(dir + "/folder.bin");
    struct Row {
        std::string path;
        std::string error;
    };
    const std::vector<Row> rows = {
        {dir + "/missing/capture.bin", "No such file or directory"},
        {dir + "/folder.bin", "Is a directory"},
    };
    for (const Row& row : rows) {
        OpenModule open(streaming(ONE_FRAME));
        const std::string printed = printed_by([&] { grab(open.handle(), row.path.c_str()); });
        EXPECT_EQ(printed, "save " + row.path + " failed: " + row.error + "\n");
        EXPECT_EQ(open.traffic(Event::Type::Submit, EP_FRAME_IN).size(), 2U) << row.path;
    }
    EXPECT_TRUE(fs::is_directory(dir + "/folder.bin"));
    EXPECT_TRUE(fs::is_empty(dir + "/folder.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a file was left behind";
}

// A symbolic link planted at the path is replaced by the capture, never followed: its target
// stays as it was.
TEST(CaptureFile, SymbolicLinkIsReplacedNotFollowed)
{
    const std::string dir = ffc_test::fresh_work_dir();
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir + "/link.bin");
    OpenModule open(streaming(ONE_FRAME));
    const std::string printed =
        printed_by([&] { grab(open.handle(), (dir + "/link.bin").c_str()); });
    EXPECT_EQ(printed, "saved " + dir + "/link.bin (cnt=1)\n");
    EXPECT_FALSE(fs::is_symlink(dir + "/link.bin"));
    EXPECT_EQ(ffc_test::read_file(dir + "/link.bin"), concat(header_read(1), pattern(38428)));
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

}  // namespace
