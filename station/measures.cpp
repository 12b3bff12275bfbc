#include "measures.h"

namespace station {

const std::vector<MeasureKind>& measure_kinds()
{
    static const std::vector<MeasureKind> kinds = {
        {"hand.min", "hand frame: lowest pixel value"},
        {"hand.max", "hand frame: highest pixel value"},
        {"hand.mean", "hand frame: mean pixel value"},
        {"hand.zero_bytes", "hand frame: zero bytes"},
        {"background.min", "background frame: lowest pixel value"},
        {"background.max", "background frame: highest pixel value"},
        {"background.mean", "background frame: mean pixel value"},
        {"background.zero_bytes", "background frame: zero bytes"},
        {"pair.difference", "hand - background: mean change inside the changed rectangle"},
        {"pair.changed_share", "hand - background: share of changed pixels"},
        {"reply.ffc-pre", "reply word to FFC"},
        {"reply.start", "reply word to start"},
        {"reply.ffc-post", "reply word to FFC after start"},
        {"reply.stop", "reply word to stop"},
    };
    return kinds;
}

const MeasureKind* find_measure(const std::string& name)
{
    for (const MeasureKind& k : measure_kinds()) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

namespace {

void frame_measures(const std::optional<inspect::CaptureFile>& capture, std::vector<double*> out)
{
    if (!capture) {
        return;
    }
    const inspect::FrameStats s = inspect::frame_stats(*capture);
    if (s.words == 0) {
        return;
    }
    *out[0] = s.low;
    *out[1] = s.high;
    *out[2] = s.mean;
    *out[3] = static_cast<double>(s.zero_bytes);
}

}  // namespace

std::vector<Measured> measure(const std::optional<inspect::CaptureFile>& hand,
                              const std::optional<inspect::CaptureFile>& background,
                              const Transcript& transcript)
{
    std::vector<Measured> all;
    for (const MeasureKind& k : measure_kinds()) {
        all.push_back({&k, std::nullopt});
    }
    // Left at unset where nothing was measured (a file missing, a frame too short).
    const double unset = -1e300;
    std::vector<double> values(all.size(), unset);
    frame_measures(hand, {&values[0], &values[1], &values[2], &values[3]});
    frame_measures(background, {&values[4], &values[5], &values[6], &values[7]});
    const inspect::Layout layout;
    std::string error;
    if (hand && background && inspect::layout_fits(*hand, layout, error) &&
        inspect::layout_fits(*background, layout, error)) {
        const inspect::Difference d = inspect::difference(*hand, *background, layout);
        const double pixels = static_cast<double>(layout.width) * layout.height;
        values[9] = static_cast<double>(d.changed) / pixels;
        if (d.changed > 0) {
            double sum = 0;
            std::size_t count = 0;
            for (std::uint32_t y = d.y0; y <= d.y1; ++y) {
                for (std::uint32_t x = d.x0; x <= d.x1; ++x) {
                    sum += d.values[static_cast<std::size_t>(y) * layout.width + x];
                    ++count;
                }
            }
            values[8] = sum / static_cast<double>(count);
        } else {
            values[8] = 0;
        }
    }
    for (const Exchange& e : transcript.exchanges) {
        if (e.outcome != Exchange::Outcome::Reply) {
            continue;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            if (e.label == EXCHANGES[i].label) {
                values[10 + i] = e.reply;
            }
        }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (values[i] != unset) {
            all[i].value = values[i];
        }
    }
    return all;
}

}  // namespace station
