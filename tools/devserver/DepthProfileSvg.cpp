/*
 * Draws one dive as a 640 by 240 SVG whose plot area starts at (48,12) and is 576 wide and 196
 * tall, with time along x and depth growing downwards along y. The axes' ranges come from the last
 * sample's time and the maximum depth, and niceStep picks round grid steps for both. The profile
 * is drawn as a filled area hung from the top edge with a line over it; events are red triangles
 * along the top with their label and time as a tooltip.
 */
#include "DepthProfileSvg.h"

#include <algorithm>
#include <cmath>

#include "Http.h"
#include "computers/DiveDocument.h"

namespace DepthProfileSvg {

namespace {

// These match the literal coordinates in render's markup (48, 12, 624 = 48 + 576, 208 = 12 + 196),
// so changing one means changing the other.
constexpr double LEFT = 48, TOP = 12, PLOT_W = 576, PLOT_H = 196;

double niceStep(double range, const std::initializer_list<double>& steps, double maxTicks) {
    for (const double s : steps)
        if (range / s <= maxTicks) return s;
    return *(steps.end() - 1) * std::ceil(range / (*(steps.end() - 1) * maxTicks));
}

std::string num(double v) {
    return DiveDocument::fixed1(v);
}

}  // namespace

std::string clockText(double seconds) {
    // Negative times count as zero and the value is rounded first: 75.6 s becomes 76, shown as
    // "1:16".
    const long long whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    const long long s = whole % 60;
    return std::to_string(whole / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

std::string render(const DiveParser::Dive& dive) {
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"240\" viewBox=\"0 0 640 240\" "
        "role=\"img\" font-family=\"sans-serif\" font-size=\"11\">";
    if (dive.profile.empty()) {
        svg +=
            "<title>No depth samples</title><rect x=\"48\" y=\"12\" width=\"576\" height=\"196\" "
            "fill=\"#f2f2f2\"/>"
            "<text x=\"336\" y=\"114\" text-anchor=\"middle\" fill=\"#666\">No depth samples</text></svg>";
        return svg;
    }

    // At least one minute wide and one metre deep, so a short or shallow dive does not divide by
    // zero or get a tiny axis.
    const double lastTime = std::max(dive.profile.back().seconds, 60.0);
    const double deepest = std::max(dive.maxDepth.value_or(0), 1.0);
    const double depthStep = niceStep(deepest, {1, 2, 5, 10, 20, 50, 100}, 6);
    // Counted in whole steps (at most 6): for a depth near the largest double the
    // axis itself is infinite, and adding steps would never pass it.
    const int depthTicks = static_cast<int>(std::ceil(deepest / depthStep));
    // Example: deepest 37 m gives step 10, 4 ticks and a 40 m axis, so the deepest point lies
    // above the bottom edge.
    const double depthAxis = depthTicks * depthStep;
    // The minute grid allows up to 8 divisions: a 47-minute dive skips step 5 (9.4 divisions) and
    // uses 10.
    const double minuteStep = niceStep(lastTime / 60, {1, 2, 5, 10, 15, 20, 30, 60, 120}, 8);

    // Values outside the axes are clamped to the plot's edges instead of being drawn outside it.
    const auto x = [&](double seconds) { return LEFT + std::clamp(seconds / lastTime, 0.0, 1.0) * PLOT_W; };
    const auto y = [&](double metres) { return TOP + std::clamp(metres / depthAxis, 0.0, 1.0) * PLOT_H; };

    svg += "<title>Depth profile, deepest " + DiveDocument::fixed1(dive.maxDepth.value_or(0)) + " m</title>";
    svg += "<rect x=\"48\" y=\"12\" width=\"576\" height=\"196\" fill=\"#eef6fc\" stroke=\"#9bb\"/>";

    svg += "<g stroke=\"#cdd\" stroke-width=\"1\">";
    // Inner lines only: the first and last would fall on the rectangle's border.
    for (int i = 1; i < depthTicks; ++i) {
        const double d = i * depthStep;
        svg += "<line x1=\"48\" y1=\"" + num(y(d)) + "\" x2=\"624\" y2=\"" + num(y(d)) + "\"/>";
    }
    for (double m = minuteStep; m * 60 < lastTime; m += minuteStep)
        svg += "<line x1=\"" + num(x(m * 60)) + "\" y1=\"12\" x2=\"" + num(x(m * 60)) + "\" y2=\"208\"/>";
    svg += "</g>";

    svg += "<g fill=\"#345\" text-anchor=\"end\">";
    for (int i = 0; i <= depthTicks; ++i) {
        const double d = i * depthStep;
        svg += "<text x=\"44\" y=\"" + num(y(d) + 4) + "\">" + DiveDocument::general(d) + " m</text>";
    }
    svg += "</g><g fill=\"#345\" text-anchor=\"middle\">";
    for (double m = 0; m * 60 <= lastTime; m += minuteStep)
        svg += "<text x=\"" + num(x(m * 60)) + "\" y=\"224\">" + DiveDocument::general(m) + "</text>";
    svg += "<text x=\"336\" y=\"237\">minutes</text></g>";

    std::string points;
    for (const auto& p : dive.profile) {
        if (!points.empty()) points += ' ';
        points += num(x(p.seconds)) + "," + num(y(p.metres));
    }
    // The path starts and ends on the top edge at the first and last sample times, so the filled
    // area is the water between surface and profile.
    svg += "<path d=\"M" + num(x(dive.profile.front().seconds)) + ",12 L" + points + " L" +
           num(x(dive.profile.back().seconds)) + ",12 Z\" fill=\"#5aa9e6\" fill-opacity=\"0.35\"/>";
    svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#1b6fb5\" stroke-width=\"2\"/>";

    if (!dive.events.empty()) {
        svg += "<g fill=\"#d9534f\">";
        for (const auto& e : dive.events) {
            const double ex = x(e.seconds);
            // Labels come from the uploaded document and go into markup, so they are escaped.
            svg += "<path d=\"M" + num(ex - 5) + ",12 L" + num(ex + 5) + ",12 L" + num(ex) +
                   ",21 Z\"><title>" + Http::htmlEscape(e.label) + " at " + clockText(e.seconds) +
                   "</title></path>";
        }
        svg += "</g>";
    }
    svg += "</svg>";
    return svg;
}

}  // namespace DepthProfileSvg
