#pragma once

#include <string>

// The PIN a Bluetooth LE dive computer shows on its screen while it pairs,
// asked of the diver in a box on the window thread. The download's thread
// calls it and waits for the answer. Empty when the diver cancels, or when the
// agent is ending.
std::string askBluetoothPin(const std::string& address);

// The agent is ending: the window thread answers no more, so a download
// waiting for a PIN goes on without one (and fails to pair) instead of keeping
// the end waiting for it.
void stopAskingBluetoothPins();

// Bluetooth LE for the drivers: the system's links, and the access codes kept
// in the profile with the PIN asked above. Before the first list of computers.
void useBluetoothLE();
