#include <gtest/gtest.h>

#include "run.h"
#include "testbed.h"

TEST(Smoke, ReferenceExchange)
{
    emu::Testbed bed;
    bed.add(emu::reference_module());
    emu::RunOptions o;
    o.argv = {EMU_CLIENT, "0x833c", "cfg",   "2",    "cfg",  "1",    "claim", "0",    "out", "0x03",
              "73b6b66b", "2000",   "in",    "0x82", "4096", "2000", "in",    "0x81", "64",  "1000",
              "in",       "0x81",   "40000", "1000", "in",   "0x82", "4096",  "1000"};
    o.capture_output = true;
    auto r = emu::run_program(bed, o);
    std::printf("%s", r.output.c_str());
    std::printf("%s", bed.log_text().c_str());
    std::printf("wall %.1f cpu %.1f rss %ld\n", r.wall_ms, r.cpu_ms, r.max_rss_kb);
    EXPECT_EQ(r.status, 0);
}
