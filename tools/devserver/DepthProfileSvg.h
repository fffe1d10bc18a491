#pragma once

#include <string>

#include "DiveParser.h"

// One dive's depth over time as a self-contained SVG picture: depth grows downwards,
// events are marked along the top edge.
namespace DepthProfileSvg {

std::string render(const DiveParser::Dive& dive);

// "m:ss" for an event's time; whole seconds.
std::string clockText(double seconds);

}  // namespace DepthProfileSvg
