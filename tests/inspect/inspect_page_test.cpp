// ffc_inspect's HTML page and palettes: the page of a real run loaded in headless Chromium with
// its networking off (the rendered DOM: three labelled pictures with their scales, the counters,
// the changed rectangle; a screenshot that shows the pictures), the warnings of a bad pair, the
// pictures and the palettes decoded back at known pixels against matplotlib's tables, and bad
// input refused with one line and no page.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "frames.h"
#include "inspect_helpers.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using emu::RunOptions;
using emu::RunResult;

constexpr int W = emu::PICTURE_WIDTH;
constexpr int H = emu::PICTURE_HEIGHT;
constexpr int GAP = 4;

// ---- pictures read back with libpng ---------------------------------------------------------

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Entries of matplotlib 3.6's 8-bit lookup tables (cmap(i, bytes=True)), read off matplotlib
// itself, apart from the inspector's copy.
const Rgb INFERNO_0 = {0, 0, 3};
const Rgb INFERNO_128 = {187, 55, 84};
const Rgb INFERNO_255 = {252, 254, 164};
const Rgb COOLWARM_0 = {58, 76, 192};
const Rgb COOLWARM_127 = {220, 220, 221};
const Rgb COOLWARM_128 = {221, 220, 219};
const Rgb COOLWARM_255 = {179, 3, 38};

struct Picture {
    bool ok = false;
    bool rgb = false;  // stored as colour, not gray
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGB
    Rgb at(std::uint32_t x, std::uint32_t y) const
    {
        const std::size_t i = (std::size_t{y} * width + x) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

Picture decode_png(const std::string& bytes)
{
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return p;
    }
    p.rgb = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    image.format = PNG_FORMAT_RGB;
    p.width = image.width;
    p.height = image.height;
    p.pixels.resize(PNG_IMAGE_SIZE(image));
    p.ok = png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return p;
}

std::string base64_decoded(const std::string& text)
{
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t v = digits.find(c);
        if (v == std::string::npos) {
            continue;  // '=' padding
        }
        bits = bits << 6U | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFFU);
        }
    }
    return out;
}

// The text from the first "from" after "after" to the next "to".
std::string between(const std::string& text, const std::string& after, const std::string& from,
                    const std::string& to)
{
    const std::size_t a = text.find(after);
    if (a == std::string::npos) {
        return "";
    }
    const std::size_t f = text.find(from, a);
    if (f == std::string::npos) {
        return "";
    }
    const std::size_t t = text.find(to, f + from.size());
    return t == std::string::npos ? "" : text.substr(f + from.size(), t - f - from.size());
}

// The picture embedded in the figure of the page with that id.
Picture embedded(const std::string& page, const std::string& figure)
{
    return decode_png(base64_decoded(
        between(page, "id=\"picture-" + figure + "\"", "src=\"data:image/png;base64,", "\"")));
}

// The raw values a figure's scale shows: left, middle, right.
std::vector<std::string> scale_of(const std::string& page, const std::string& figure)
{
    const std::string at = "id=\"scale-" + figure + "\"";
    return {between(page, at, "<span class=\"scale-low\">", "<"),
            between(page, at, "<span class=\"scale-middle\">", "<"),
            between(page, at, "<span class=\"scale-high\">", "<")};
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// ---- headless Chromium ----------------------------------------------------------------------

// The browser: $FFC_CHROMIUM, or chromium on the PATH.
std::string chromium_path()
{
    if (const char* set = std::getenv("FFC_CHROMIUM"); set != nullptr && *set != '\0') {
        return set;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return "";
}

bool network_namespace_works(const std::string& work)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        return false;
    }
    return ffc_test::run_with({"/usr/bin/unshare", "--net", "/bin/true"},
                              ffc_test::program_setup(work))
               .status == 0;
}

// Chromium loads the file with every network request refused (no name resolves, the only proxy
// is a closed port) and does what args say (--dump-dom, --screenshot=...).
RunResult chromium(const std::string& file, const std::vector<std::string>& args,
                   const std::string& work)
{
    const std::string browser = chromium_path();
    if (browser.empty()) {
        ADD_FAILURE() << "chromium not found: install Debian's chromium (scripts/lib.sh lists "
                         "it among the test packages) or set FFC_CHROMIUM";
        return {};
    }
    // Where the system allows one (as root, mostly), in a network namespace of its own too: no
    // network at all but a loopback that is down.
    std::vector<std::string> argv;
    if (network_namespace_works(work)) {
        argv = {"/usr/bin/unshare", "--net"};
    }
    argv.insert(argv.end(),
                {browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                 "--hide-scrollbars", "--user-data-dir=" + work + "/profile"});
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox");  // Chromium's sandbox will not start as root
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("file://" + file);
    RunOptions s = ffc_test::program_setup(work);
    s.kill_after_ms = 120000;
    return ffc_test::run_with(argv, s);
}

// ---- captures of known pixels ---------------------------------------------------------------

// A capture with counter and the 160 x 120 u16le picture pixels, header bytes 8..27 zero.
Bytes capture_of(std::uint32_t counter, const std::vector<int>& pixels, bool marker = true,
                 std::size_t frame_len = emu::FRAME_SAVE_LEN)
{
    Bytes file(28 + frame_len, 0);
    if (marker) {
        file[0] = 0x1B, file[1] = 0xB1, file[2] = 0xB1, file[3] = 0x1B;
    }
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        file[28 + 2 * i] = static_cast<std::uint8_t>(pixels[i] & 0xFF);
        file[28 + 2 * i + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    }
    return file;
}

struct Work {
    std::string root = ffc_test::fresh_work_dir();
    std::string in = root + "/in";
    std::string cwd = root + "/cwd";
    Work()
    {
        fs::create_directories(in);
        fs::create_directories(cwd);
    }
    RunResult inspect(const std::vector<std::string>& args) const
    {
        return ffc_test::run_inspector(args, ffc_test::program_setup(cwd));
    }
};

// ---- the page of a real run, in the browser -------------------------------------------------

TEST(InspectPage, RealRunInChromium)
{
    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    const ffc_test::ToolRun run = ffc_test::run_tool(setup);
    ASSERT_EQ(run.status, 0) << run.transcript;
    const std::string hand = run.work + "/captures/" + ffc_test::HAND_FILE;
    const std::string bg = run.work + "/captures/" + ffc_test::BG_FILE;
    const std::string page_path = run.work + "/captures/f2_report.html";
    const RunResult r = ffc_test::run_inspector(
        {"--palette", "inferno", "--html", page_path, hand, bg}, ffc_test::program_setup(run.work));
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.output.find("\npage: " + page_path + "\n"), std::string::npos) << r.output;
    const std::string page = ffc_test::read_text(page_path);

    // Self-contained: nothing to fetch, nothing to run.
    for (const char* outside : {"http:", "https:", "<script", "<link", "url(", "@import"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    EXPECT_EQ(occurrences(page, "src=\""), occurrences(page, "src=\"data:image/png;base64,"));

    // The palm stands out in the hand and the difference pictures, not in the background.
    const auto mean_in = [](const Picture& p, bool palm) {
        double sum = 0;
        int n = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (emu::in_palm(x, y) == palm) {
                    const Rgb c =
                        p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                    sum += c.r + c.g + c.b;
                    ++n;
                }
            }
        }
        return sum / n / 3;
    };
    const Picture hand_p = embedded(page, "hand");
    const Picture bg_p = embedded(page, "background");
    const Picture diff_p = embedded(page, "difference");
    for (const Picture* p : {&hand_p, &bg_p, &diff_p}) {
        ASSERT_TRUE(p->ok);
        EXPECT_TRUE(p->rgb);
        ASSERT_EQ(p->width, static_cast<std::uint32_t>(W));
        ASSERT_EQ(p->height, static_cast<std::uint32_t>(H));
    }
    EXPECT_GT(mean_in(hand_p, true), mean_in(hand_p, false) + 60) << "the palm in the hand";
    EXPECT_LT(std::abs(mean_in(bg_p, true) - mean_in(bg_p, false)), 40) << "no palm behind";
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Warmer than the background by the palm's lift: the warm end; else about neutral.
            const Rgb c = diff_p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            if (emu::in_palm(x, y)) {
                EXPECT_GT(c.r, c.b + 100) << x << "," << y;
            } else {
                EXPECT_LT(std::abs(c.r - c.b), 20) << x << "," << y;
            }
        }
    }

    // The scales. Hand and background share one, from the 1st to the 99th percentile of all
    // their values, the middle halfway; the difference's is the largest change either way,
    // centred on zero.
    const emu::Bytes a = ffc_test::read_file(hand);
    const emu::Bytes b = ffc_test::read_file(bg);
    std::vector<int> both;
    int largest = 0;
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        const int va = a[28 + 2 * i] | a[29 + 2 * i] << 8;
        const int vb = b[28 + 2 * i] | b[29 + 2 * i] << 8;
        both.push_back(va);
        both.push_back(vb);
        largest = std::max(largest, std::abs(va - vb));
    }
    std::sort(both.begin(), both.end());
    const int low = both[static_cast<std::size_t>(0.01 * static_cast<double>(both.size() - 1))];
    const int high = both[static_cast<std::size_t>(0.99 * static_cast<double>(both.size() - 1))];
    const std::string middle = (low + high) % 2 == 0 ? std::to_string((low + high) / 2)
                                                     : std::to_string((low + high) / 2) + ".5";
    const std::vector<std::string> shared = {std::to_string(low), middle, std::to_string(high)};
    EXPECT_EQ(scale_of(page, "hand"), shared);
    EXPECT_EQ(scale_of(page, "background"), shared);
    EXPECT_EQ(
        scale_of(page, "difference"),
        (std::vector<std::string>{"-" + std::to_string(largest), "0", std::to_string(largest)}));

    // The rendered DOM.
    const RunResult dom = chromium(page_path, {"--dump-dom"}, run.work);
    ASSERT_EQ(dom.status, 0) << dom.error;
    const std::string& d = dom.output;
    for (const auto& [id, caption] :
         {std::pair{"hand", "Hand"}, std::pair{"background", "Background"},
          std::pair{"difference", "Difference (hand \u2212 background)"}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(occurrences(d, "<figure id=\"picture-" + std::string(id) + "\""), 1U) << d;
        EXPECT_NE(
            between(d, "id=\"picture-" + std::string(id) + "\"", "<figcaption", "</figcaption>")
                .find(std::string(">") + caption + " "),
            std::string::npos);
        EXPECT_NE(between(d, "id=\"picture-" + std::string(id) + "\"", "<img", ">")
                      .find("src=\"data:image/png;base64,"),
                  std::string::npos);
        const std::vector<std::string> scale = scale_of(d, id);
        for (const std::string& value : scale) {
            EXPECT_FALSE(value.empty()) << "a scale without its values";
        }
    }
    EXPECT_EQ(scale_of(d, "hand"), scale_of(d, "background")) << "one scale for both";
    EXPECT_NE(d.find("1 and 2: different frames"), std::string::npos);
    EXPECT_NE(d.find("id=\"counter-hand\""), std::string::npos);
    EXPECT_EQ(between(d, "id=\"counter-hand\"", ">", "<"), "1");
    EXPECT_EQ(between(d, "id=\"counter-background\"", ">", "<"), "2");
    EXPECT_NE(d.find("id=\"no-warnings\""), std::string::npos);
    EXPECT_EQ(d.find("class=\"warning\""), std::string::npos);
    EXPECT_NE(
        between(d, "id=\"picture-difference\"", "", "</figure>").find("id=\"changed-rectangle\""),
        std::string::npos)
        << "the changed rectangle on the difference";
    EXPECT_NE(d.find("id=\"histogram-hand\""), std::string::npos);
    EXPECT_NE(d.find("id=\"histogram-background\""), std::string::npos);

    // The screenshot: not blank, and the palm's warm colours of the difference are on it, drawn
    // at three times the picture's size (the hand's inferno has no such red).
    const std::string shot = run.work + "/page.png";
    const RunResult taken =
        chromium(page_path, {"--window-size=1600,1300", "--screenshot=" + shot}, run.work);
    ASSERT_EQ(taken.status, 0) << taken.error;
    const Picture screen = decode_png(ffc_test::read_text(shot));
    ASSERT_TRUE(screen.ok);
    std::set<std::uint32_t> colours;
    std::size_t warm = 0;
    for (std::uint32_t y = 0; y < screen.height; ++y) {
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const Rgb c = screen.at(x, y);
            colours.insert(static_cast<std::uint32_t>(c.r << 16 | c.g << 8 | c.b));
            warm += c.r > c.b + 100 && c.r > c.g + 100 ? 1 : 0;
        }
    }
    EXPECT_GT(colours.size(), 200U) << "a blank screenshot";
    int palm = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            palm += emu::in_palm(x, y) ? 1 : 0;
        }
    }
    EXPECT_GT(warm, static_cast<std::size_t>(palm) * 9 * 9 / 10) << "the palm in the difference";
}

// A bad pair: the page says what is wrong, in words, at the top, each fault once.
TEST(InspectPage, WarningsOfABadPair)
{
    const Work w;
    std::vector<int> level(std::size_t{W} * H, 2000);
    const std::string hand =
        ffc_test::write_bytes(w.in + "/f2_hand.bin", capture_of(7, level, false));
    const std::string bg = ffc_test::write_bytes(
        w.in + "/f2_bg.bin", capture_of(7, std::vector<int>(level.size(), 0), true, 40000));
    const std::string page_path = w.root + "/page.html";
    const RunResult r = w.inspect({"--html", page_path, hand, bg});
    ASSERT_EQ(r.status, 0) << r.error;
    const RunResult dom = chromium(page_path, {"--dump-dom"}, w.root);
    ASSERT_EQ(dom.status, 0) << dom.error;
    const std::vector<std::string> want = {
        hand +
            " (hand): the frame marker is absent: the file does not begin with a frame header "
            "(1B B1 B1 1B), so what follows is not a known frame.",
        bg + " (background): 40028 bytes, not 38456: not a whole capture.",
        bg + " (background): the frame is all zero: the module sent no frame data.",
    };
    const std::string warnings = between(dom.output, "<ul id=\"warnings\"", ">", "</ul>");
    EXPECT_EQ(occurrences(warnings, "<li class=\"warning\""), want.size()) << warnings;
    for (const std::string& text : want) {
        EXPECT_NE(warnings.find("<b>Warning:</b> " + text), std::string::npos) << text;
    }
    // The warnings come before the pictures.
    EXPECT_LT(dom.output.find("id=\"warnings\""), dom.output.find("id=\"picture-hand\""));
    EXPECT_EQ(dom.output.find("id=\"no-warnings\""), std::string::npos);
    // The hand's bytes 4..7 hold 7 as the background's counter does, but without a header they
    // are no counter: nothing to compare, and no "same counter" finding.
    EXPECT_NE(dom.output.find("<b>none to compare</b>: no frame header in the hand"),
              std::string::npos);
    EXPECT_NE(dom.output.find("00 00 00 00: <b>absent</b>"), std::string::npos);
}

// One capture: its picture and its file, no difference and no comparison. Its name holds an
// entity, which the page shows as typed, not as the character it stands for.
TEST(InspectPage, OneCapture)
{
    const Work w;
    const std::string hand =
        ffc_test::write_bytes(w.in + "/a&lt;b.bin", ffc_test::emulated_capture(0));
    const std::string page_path = w.root + "/page.html";
    const RunResult r = w.inspect({"--palette", "inferno", "--html", page_path, hand});
    ASSERT_EQ(r.status, 0) << r.error;
    const RunResult dom = chromium(page_path, {"--dump-dom"}, w.root);
    ASSERT_EQ(dom.status, 0) << dom.error;
    const std::string& d = dom.output;
    EXPECT_EQ(occurrences(d, "<figure "), 1U);
    EXPECT_NE(
        between(d, "id=\"picture-capture\"", "<figcaption", "</figcaption>").find(">Capture "),
        std::string::npos);
    EXPECT_TRUE(embedded(d, "capture").ok);
    EXPECT_EQ(between(d, "id=\"counter-capture\"", ">", "<"), "1");
    EXPECT_NE(d.find("id=\"no-warnings\""), std::string::npos);
    for (const char* absent : {"picture-difference", "id=\"comparison\"", "changed-rectangle"}) {
        EXPECT_EQ(d.find(absent), std::string::npos) << absent;
    }
    // The name in the title, the summary, the caption and the file's heading, each as typed
    // (which the DOM serialises as "&amp;lt;"), never as "a<b.bin".
    EXPECT_EQ(occurrences(d, "a&lt;b.bin"), 0U) << d;
    EXPECT_EQ(occurrences(d, "a&amp;lt;b.bin"), 4U) << d;
    EXPECT_NE(between(d, "<title>", "", "</title>").find("a&amp;lt;b.bin"), std::string::npos);
    EXPECT_NE(
        between(d, "id=\"picture-capture\"", "<figcaption", "</figcaption>").find("a&amp;lt;b.bin"),
        std::string::npos);
}

// Each histogram bar has the colour its bin's middle value has in the picture. The picture holds
// the 192 values 1000 to 1191, each as often (pixel i holds 1000 + i modulo 192): 64 bins of
// three values each, bin b's middle 1001 + 3 b, which pixel 3 b + 1 holds; so bar b has that
// pixel's colour.
TEST(InspectPage, HistogramBarsInThePicturesColours)
{
    const Work w;
    std::vector<int> ramp(std::size_t{W} * H);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = 1000 + static_cast<int>(i % 192);
    }
    const std::string capture = ffc_test::write_bytes(w.in + "/ramp.bin", capture_of(1, ramp));
    const std::string page_path = w.root + "/page.html";
    ASSERT_EQ(w.inspect({"--palette", "inferno", "--html", page_path, capture}).status, 0);
    const std::string page = ffc_test::read_text(page_path);
    // From the 1st to the 99th percentile.
    EXPECT_EQ(scale_of(page, "capture"), (std::vector<std::string>{"1001", "1095.5", "1190"}));
    const Picture p = embedded(page, "capture");
    ASSERT_TRUE(p.ok);
    const std::string svg = between(page, "id=\"histogram-capture\"", "", "</svg>");
    std::vector<Rgb> bars;
    for (std::size_t at = svg.find("fill=\"#"); at != std::string::npos;
         at = svg.find("fill=\"#", at + 1)) {
        const unsigned long rgb = std::stoul(svg.substr(at + 7, 6), nullptr, 16);
        bars.push_back({static_cast<int>(rgb >> 16U), static_cast<int>(rgb >> 8U & 0xFFU),
                        static_cast<int>(rgb & 0xFFU)});
    }
    ASSERT_EQ(bars.size(), 64U) << svg;
    for (std::uint32_t b = 0; b < 64; ++b) {
        const std::uint32_t i = 3 * b + 1;
        EXPECT_EQ(bars[b], p.at(i % W, i / W)) << "bar " << b << " (value " << 1000 + i << ")";
    }
    EXPECT_EQ(bars[0], INFERNO_0);
    EXPECT_EQ(bars[63], INFERNO_255);
}

// ---- the page's fixed words ------------------------------------------------------------------

// The texts of every element of a kind: <tag ...>TEXT</tag> (up to the first '<' inside it).
std::vector<std::string> texts_of(const std::string& html, const std::string& tag)
{
    std::vector<std::string> out;
    for (std::size_t at = html.find("<" + tag); at != std::string::npos;
         at = html.find("<" + tag, at + 1)) {
        const char next = html[at + 1 + tag.size()];
        if (next != '>' && next != ' ') {
            continue;  // another tag that begins the same (<th> and <thead>)
        }
        const std::size_t from = html.find('>', at) + 1;
        out.push_back(html.substr(from, html.find('<', from) - from));
    }
    return out;
}

// What a reader sees of the page: its text outside the tags, and the words inside them that are
// read out or shown (alt, aria-label, title).
std::string visible_words(const std::string& html)
{
    std::string out;
    bool in_tag = false;
    for (const char c : html) {
        if (c == '<' || c == '>') {
            in_tag = c == '<';
            out += ' ';
        } else if (!in_tag) {
            out += c;
        }
    }
    const std::regex attribute(R"#((?:alt|aria-label|title)="([^"]*)")#");
    for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it) {
        out += " " + (*it)[1].str();
    }
    return out;
}

// The headings, captions and row names of a pair's page, word for word: a name in the code that
// changes cannot reach the page, and nothing that reads like one stands anywhere a reader sees.
TEST(InspectPage, FixedWords)
{
    const Work w;
    std::vector<int> bg(std::size_t{W} * H, 1000);
    std::vector<int> hand = bg;
    for (int y = 40; y < 60; ++y) {
        for (int x = 50; x < 80; ++x) {
            hand[static_cast<std::size_t>(y * W + x)] = 1500;
        }
    }
    ffc_test::write_bytes(w.in + "/f2_hand.bin", capture_of(3, hand));
    ffc_test::write_bytes(w.in + "/f2_bg.bin", capture_of(4, bg));
    const std::string page_path = w.root + "/page.html";
    const RunResult r = ffc_test::run_inspector({"--html", page_path, "f2_hand.bin", "f2_bg.bin"},
                                                ffc_test::program_setup(w.in));
    ASSERT_EQ(r.status, 0) << r.error;
    const std::string html = ffc_test::read_text(page_path);

    EXPECT_EQ(texts_of(html, "title")[0], "Captures of usb_ffc: f2_hand.bin, f2_bg.bin");
    EXPECT_EQ(texts_of(html, "h1"), std::vector<std::string>{"Captures of usb_ffc"});
    EXPECT_EQ(texts_of(html, "h2"), (std::vector<std::string>{"Comparison", "Files"}));
    EXPECT_EQ(texts_of(html, "h3"),
              (std::vector<std::string>{"Hand: f2_hand.bin", "Background: f2_bg.bin"}));
    EXPECT_EQ(texts_of(html, "h4"),
              (std::vector<std::string>{"Histogram of the picture's values",
                                        "Histogram of the picture's values"}));
    EXPECT_EQ(
        texts_of(html, "figcaption"),
        (std::vector<std::string>{"Hand ", "Background ", "Difference (hand \u2212 background) "}));
    const std::vector<std::string> file_rows = {
        "size",       "marker",  "frame counter", "header bytes 8-27", "frame as u16le words",
        "zero bytes", "modified"};
    std::vector<std::string> rows = {"frame counters", "modified", "difference", "changed"};
    rows.insert(rows.end(), file_rows.begin(), file_rows.end());
    rows.insert(rows.end(), file_rows.begin(), file_rows.end());
    EXPECT_EQ(texts_of(html, "th"), rows);
    EXPECT_NE(html.find("<p id=\"no-warnings\" "), std::string::npos);

    const std::string words = visible_words(html);
    const std::regex code_name(
        R"(\b[a-z]+[A-Z][A-Za-z]*\b|\b[A-Z][a-z]+[A-Z][A-Za-z]*\b|::|\b[a-z0-9]+_[a-z0-9_]+\b)");
    const std::regex allowed(R"(^(f2_hand|f2_bg|ffc_inspect|usb_ffc)$)");
    for (std::sregex_iterator it(words.begin(), words.end(), code_name), end; it != end; ++it) {
        EXPECT_TRUE(std::regex_match(it->str(), allowed))
            << "a code name on the page: " << it->str();
    }
    // The same holds for the text report of the pair, and of a bad one with every finding.
    const std::vector<int> zero(bg.size(), 0);
    ffc_test::write_bytes(w.in + "/silent_hand.bin",
                          capture_of(0, zero, false, emu::FRAME_SAVE_LEN + 100));
    ffc_test::write_bytes(w.in + "/silent_bg.bin", capture_of(0, {}, false));
    for (const auto& pair : {std::pair<std::string, std::string>{"f2_hand.bin", "f2_bg.bin"},
                             {"silent_hand.bin", "silent_bg.bin"},
                             {"f2_bg.bin", "f2_hand.bin"}}) {
        const RunResult report =
            ffc_test::run_inspector({pair.first, pair.second}, ffc_test::program_setup(w.in));
        ASSERT_EQ(report.status, 0) << report.error;
        std::string text = report.output;
        for (const std::string& name : {pair.first, pair.second}) {
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
                text.replace(at, name.size(), "FILE");
            }
        }
        for (std::sregex_iterator it(text.begin(), text.end(), code_name), end; it != end; ++it) {
            EXPECT_TRUE(std::regex_match(it->str(), allowed))
                << "a code name in the report: " << it->str();
        }
    }
}

// Flat pictures (a module that sent nothing: all zero) have no range: the scales say the one value
// instead of ends the stretch made up, the difference says it is none, and a histogram of one
// bar says so in words for one bar.
TEST(InspectPage, FlatFramesSayTheirOneValue)
{
    const Work w;
    const std::vector<int> zero(std::size_t{W} * H, 0);
    const std::string hand = ffc_test::write_bytes(w.in + "/f2_hand.bin", capture_of(0, zero));
    const std::string bg = ffc_test::write_bytes(w.in + "/f2_bg.bin", capture_of(1, zero));
    const std::string page_path = w.root + "/page.html";
    ASSERT_EQ(w.inspect({"--html", page_path, hand, bg}).status, 0);
    const std::string html = ffc_test::read_text(page_path);
    for (const std::string figure : {"hand", "background"}) {
        EXPECT_EQ(between(html, "id=\"scale-" + figure + "\"",
                          "<div class=\"scale-flat\" style=\"font-size:12px\">", "<"),
                  "flat: every pixel holds 0")
            << figure;
    }
    EXPECT_EQ(between(html, "id=\"scale-difference\"",
                      "<div class=\"scale-flat\" style=\"font-size:12px\">", "<"),
              "no difference: hand \u2212 background is 0 at every pixel");
    EXPECT_EQ(html.find("class=\"scale-low\""), std::string::npos);
    EXPECT_EQ(occurrences(html, "pixels per value: one bar, every one of the 19200 pixels holds 0"),
              2U);
    EXPECT_EQ(html.find(" 1 bins"), std::string::npos);

    // One value apart from the rest: a range again, and two bars.
    std::vector<int> one = zero;
    one[5] = 7;
    ffc_test::write_bytes(hand, capture_of(0, one));
    ASSERT_EQ(w.inspect({"--html", page_path, hand}).status, 0);
    const std::string ranged = ffc_test::read_text(page_path);
    EXPECT_EQ(ranged.find("scale-flat"), std::string::npos);
    EXPECT_NE(ranged.find("pixels per value, 8 bins from the lowest value to the highest"),
              std::string::npos);
}

// ---- palettes: known raw values at known pixels ---------------------------------------------

// Hand and background of 999 (upper half) and 3000 (lower half), one hand pixel of 2000, and
// two patches where the background is 500 below and above: one scale from 999 (black) to 3000
// (white) for both, its middle 1999.5, and a difference of 0, +500 and -500; and one background
// pixel 1 above the hand's, a difference just below zero.
struct KnownPair {
    std::string hand;
    std::string bg;
    static int base(int y) { return y < H / 2 ? 999 : 3000; }
    explicit KnownPair(const std::string& dir)
    {
        std::vector<int> a(std::size_t{W} * H);
        std::vector<int> b(a.size());
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const auto i = static_cast<std::size_t>(y * W + x);
                a[i] = b[i] = base(y);
                if (x >= 100 && x < 110 && y >= 10 && y < 20) {
                    b[i] = a[i] - 500;
                }
                if (x >= 120 && x < 130 && y >= 70 && y < 80) {
                    b[i] = a[i] + 500;
                }
            }
        }
        a[5 * W + 5] = b[5 * W + 5] = 2000;
        b[100 * W + 40] = a[100 * W + 40] + 1;
        hand = ffc_test::write_bytes(dir + "/f2_hand.bin", capture_of(1, a));
        bg = ffc_test::write_bytes(dir + "/f2_bg.bin", capture_of(2, b));
    }
};

struct KnownPixel {
    const char* what;
    std::uint32_t panel;  // 0 hand, 1 background, 2 difference
    std::uint32_t x, y;
    Rgb colour;
};

const std::vector<KnownPixel> KNOWN_PIXELS = {
    {"999, the scale's low end", 0, 0, 0, INFERNO_0},
    {"3000, the high end", 0, 0, 119, INFERNO_255},
    {"2000, the middle", 0, 5, 5, INFERNO_128},
    {"500, below the scale", 1, 100, 10, INFERNO_0},
    {"3500, above the scale", 1, 120, 70, INFERNO_255},
    {"a difference of 0", 2, 0, 0, COOLWARM_128},
    {"+500, the largest change", 2, 105, 15, COOLWARM_255},
    {"-500", 2, 125, 75, COOLWARM_0},
    {"-1, cold and not neutral", 2, 40, 100, COOLWARM_127},
};

TEST(InspectPalette, KnownValuesGetTheTablesColoursInPngAndPage)
{
    const Work w;
    const KnownPair pair(w.in);
    for (const std::uint32_t scale : {1U, 2U}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const std::string png = w.root + "/inferno.png";
        const RunResult r = w.inspect({"--palette", "inferno", "--scale", std::to_string(scale),
                                       "--png", png, pair.hand, pair.bg});
        ASSERT_EQ(r.status, 0) << r.error;
        const Picture p = decode_png(ffc_test::read_text(png));
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.rgb);
        ASSERT_EQ(p.width, (3 * W + 2 * GAP) * scale);
        for (const KnownPixel& k : KNOWN_PIXELS) {
            SCOPED_TRACE(k.what);
            for (std::uint32_t dy = 0; dy < scale; ++dy) {
                EXPECT_EQ(p.at((k.panel * (W + GAP) + k.x) * scale + dy, k.y * scale + dy),
                          k.colour);
            }
        }
        EXPECT_EQ(p.at(W * scale, 0), (Rgb{255, 255, 255})) << "the gap";
    }

    const std::string page_path = w.root + "/page.html";
    ASSERT_EQ(w.inspect({"--palette", "inferno", "--html", page_path, pair.hand, pair.bg}).status,
              0);
    const std::string page = ffc_test::read_text(page_path);
    const char* const panels[] = {"hand", "background", "difference"};
    for (const KnownPixel& k : KNOWN_PIXELS) {
        SCOPED_TRACE(std::string("page: ") + k.what);
        const Picture p = embedded(page, panels[k.panel]);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.at(k.x, k.y), k.colour);
    }
    EXPECT_EQ(scale_of(page, "hand"), (std::vector<std::string>{"999", "1999.5", "3000"}));
    EXPECT_EQ(scale_of(page, "background"), (std::vector<std::string>{"999", "1999.5", "3000"}));
    EXPECT_EQ(scale_of(page, "difference"), (std::vector<std::string>{"-500", "0", "500"}));
    EXPECT_NE(page.find("in x 100..129, y 10..79"), std::string::npos);
    // The changed rectangle where those pixels are on the 160 x 120 picture: x 100 and y 10 on,
    // 30 wide and 70 high.
    EXPECT_NE(between(page, "id=\"changed-rectangle\"", "", ">")
                  .find("left:62.5000%;top:8.3333%;width:18.7500%;height:58.3333%"),
              std::string::npos)
        << between(page, "id=\"changed-rectangle\"", "", ">");

    // Gray, asked for, is the PNG of today: 8-bit gray, byte for byte the default.
    const std::string gray = w.root + "/gray.png";
    const std::string plain = w.root + "/plain.png";
    ASSERT_EQ(w.inspect({"--palette", "gray", "--png", gray, pair.hand, pair.bg}).status, 0);
    ASSERT_EQ(w.inspect({"--png", plain, pair.hand, pair.bg}).status, 0);
    const std::string gray_bytes = ffc_test::read_text(gray);
    EXPECT_EQ(gray_bytes, ffc_test::read_text(plain));
    const Picture g = decode_png(gray_bytes);
    ASSERT_TRUE(g.ok);
    EXPECT_FALSE(g.rgb);
    EXPECT_EQ(g.at(0, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(g.at(0, 119), (Rgb{255, 255, 255}));
}

// ---- bad input: one line, and no page ------------------------------------------------------

}  // namespace
