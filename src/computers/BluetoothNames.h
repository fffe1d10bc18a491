#pragma once

// Which libdivecomputer models a Bluetooth or Bluetooth LE device may be, from
// the name it advertises: libdivecomputer's name rules as 0.9 has them, for the
// libraries that do not export their own (dc_descriptor_filter is public from
// 0.9 on).

#include <string>

// Whether a device of that name, found over `transport` (DC_TRANSPORT_BLUETOOTH
// or DC_TRANSPORT_BLE), may be the model. `family` is the descriptor's
// dc_family_t, whose values are the same in every generation; `model` its model
// number. As in the library the names belong to a family, not to a model:
// "Perdix 2" fits every Shearwater model. A family without names fits none, and
// so does any other transport.
bool bluetoothNameMatches(unsigned int family, unsigned int model, unsigned int transport,
                          const std::string& name);

// Whether the name carries the model's own number, as Oceanic, Pelagic, Cressi
// and Halcyon computers put it in theirs: among the models of a family, the one
// the device is.
bool bluetoothNameCarriesModel(unsigned int family, unsigned int model, const std::string& name);
