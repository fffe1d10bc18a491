#include "computers/Computer.h"

int Computer::_get_all_dives(std::string&) {
    return -1;
}

int Computer::_dump(std::string&) {
    return -1;
}

Computer::~Computer() = default;

ComputerStatus Computer::get_status() {
    return ComputerStatus(0, 0, 0, 0);
}

void Computer::cancel() {}
