#pragma once

#include <exception>
#include <string>

// The one exception class of the agent's own code.
class SVException : public std::exception {
public:
    SVException();
    explicit SVException(std::string message);
    // The cause is taken by reference so its own what() is read before the copy
    // below slices it to a plain std::exception.
    SVException(std::string message, const std::exception& cause);
    ~SVException() override;

    const char* what() const noexcept override;
    const std::exception& inner() const { return inner_; }

private:
    std::exception inner_;
    std::string message_;
};

// The service said no and gave its reason (a wrong password, for one): the
// message is the service's own, for the diver to read as it is.
class RefusedByService : public SVException {
public:
    using SVException::SVException;
};
