#pragma once

#include <cstdint>
#include <string>

// Users' pictures: a small PNG per user, its colours taken from the user id so
// different divers look different in the agent.
namespace Png {

std::string avatar(std::uint64_t seed, unsigned size = 100);

// An RGB image of width x height, 3 bytes per pixel, rows top to bottom.
std::string encodeRgb(const std::string& pixels, unsigned width, unsigned height);

}  // namespace Png
