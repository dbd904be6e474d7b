// Failures the kernels signal; the binding layer turns each into the Python
// exception and message that callers of the modules see, by standard base:
// out_of_range -> IndexError, domain_error -> ZeroDivisionError,
// overflow_error -> OverflowError, invalid_argument -> ValueError (except
// NoneArrayError, a TypeError).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velqor {

/// A checked element read or write fell outside a typed buffer.
struct BufferIndexError : std::out_of_range {
    int axis;
    explicit BufferIndexError(int axis_)
        : std::out_of_range("Out of bounds on buffer access (axis " + std::to_string(axis_) + ")"),
          axis(axis_) {}
};

/// An array item access (`a[i]` on a numpy array) outside the array.
struct ArrayIndexError : std::out_of_range {
    ArrayIndexError(std::int64_t index, int axis, std::int64_t size)
        : std::out_of_range("index " + std::to_string(index) + " is out of bounds for axis " +
                            std::to_string(axis) + " with size " + std::to_string(size)) {}
};

/// An array argument given as None was used as an array.
struct NoneArrayError : std::invalid_argument {
    NoneArrayError() : std::invalid_argument("'NoneType' object is not subscriptable") {}
};

/// Division of floats by zero ("float division").
struct FloatDivisionError : std::domain_error {
    FloatDivisionError() : std::domain_error("float division") {}
};

/// Integer division or modulo by zero.
struct IntegerDivisionError : std::domain_error {
    IntegerDivisionError() : std::domain_error("integer division or modulo by zero") {}
};

/// An integer result that does not fit its type.
struct IntegerOverflowError : std::overflow_error {
    using std::overflow_error::overflow_error;
};

/// A negative array size was asked for.
struct NegativeSizeError : std::invalid_argument {
    NegativeSizeError() : std::invalid_argument("negative dimensions are not allowed") {}
};

}  // namespace velqor
