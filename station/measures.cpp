/*
 * Turns one run into a fixed table of named values. The static list of kinds sets both the names
 * and their order; measure() makes one empty entry per kind, then fills the entries by matching
 * names put together from a prefix and the label of the frame measure, pair measure or exchange. A
 * name that matches no kind is dropped without a word, so a new measure needs its row in the list
 * before its value can show. Entries that nothing filled stay without a value.
 */
#include "measures.h"

#include "findings.h"

namespace station {

// Built on the first call and never changed after, so pointers to its elements stay good:
// find_measure() and each Measured hand them out.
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
        {"pair.changed_difference", "hand - background: mean change inside the changed rectangle"},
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

// The inspector's measures of one frame into prefix.NAME.
void frame_values(const std::optional<inspect::CaptureFile>& capture, const std::string& prefix,
                  std::vector<Measured>& all)
{
    // No capture, or a frame under two bytes, leaves the values of this prefix empty, which a
    // reader can tell from a measured 0.
    if (!capture || capture->frame_len() < 2) {
        return;
    }
    for (const inspect::Measure& m : inspect::frame_measures(*capture)) {
        for (Measured& out : all) {
            if (prefix + "." + m.name == out.kind->name) {
                out.value = m.value;
            }
        }
    }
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
    const auto set = [&](const std::string& name, double value) {
        for (Measured& m : all) {
            if (name == m.kind->name) {
                m.value = value;
            }
        }
    };
    frame_values(hand, "hand", all);
    frame_values(background, "background", all);
    const inspect::Layout layout;
    std::string error;
    if (hand && background && inspect::layout_fits(*hand, layout, error) &&
        inspect::layout_fits(*background, layout, error)) {
        for (const inspect::Measure& m : inspect::pair_measures(*hand, *background, layout)) {
            set(std::string("pair.") + m.name, m.value);
        }
    }
    for (const Exchange& e : transcript.exchanges) {
        // An exchange labelled "start" fills "reply.start". Without a reply the entry stays empty,
        // and where a label comes twice the later reply stands.
        if (e.outcome == Exchange::Outcome::Reply) {
            set("reply." + e.label, e.reply);
        }
    }
    return all;
}

}  // namespace station
