/*
 * Routes every protocol wait to the sleeper given at construction, or to a real thread sleep when
 * none was given.
 */
#include "computers/Device.h"

#include <chrono>
#include <thread>
#include <utility>

Device::Device(Sleeper sleeper) : sleeper_(std::move(sleeper)) {}

Device::~Device() = default;

void Device::pause(int milliseconds) {
    if (sleeper_)
        sleeper_(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
