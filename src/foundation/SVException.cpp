/*
 * Keeps the text what() returns: a fixed default, the given message, or the message with the
 * cause's own what() appended after " --- ".
 */
#include "foundation/SVException.h"

#include <utility>

SVException::SVException() : message_("Unqualified ZUD Exception") {}

SVException::SVException(std::string message) : message_(std::move(message)) {}

SVException::SVException(std::string message, const std::exception& cause)
    : inner_(cause), message_(std::move(message) + " --- " + cause.what()) {}

SVException::~SVException() = default;

const char* SVException::what() const noexcept {
    return message_.c_str();
}
