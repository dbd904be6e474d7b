// Failures the kernels signal. Each carries the data of what went wrong and no
// message: the binding layer (bindings/kernel_error_translation.hpp) owns the
// Python exception and text that callers of the modules see.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace velqor::kernels {

/// Base of every kernel failure; `what()` names the kind, for C++ callers only.
struct KernelError : std::exception {};

/// A checked element read or write fell outside a typed buffer along `axis`.
struct BufferIndexError : KernelError {
    int axis;
    explicit BufferIndexError(int axis_) : axis(axis_) {}
    const char* what() const noexcept override { return "buffer index out of bounds"; }
};

/// An item access `a[index]` along `axis` of an array of `size` items.
struct ArrayIndexError : KernelError {
    std::int64_t index;
    int axis;
    std::int64_t size;
    ArrayIndexError(std::int64_t index_, int axis_, std::int64_t size_) : index(index_), axis(axis_), size(size_) {}
    const char* what() const noexcept override { return "array index out of bounds"; }
};

/// An array argument given as None was used as an array.
struct NoneArrayError : KernelError {
    const char* what() const noexcept override { return "None used as an array"; }
};

/// Division of floats by zero.
struct FloatDivisionError : KernelError {
    const char* what() const noexcept override { return "float division by zero"; }
};

/// Integer division or modulo by zero.
struct IntegerDivisionError : KernelError {
    const char* what() const noexcept override { return "integer division by zero"; }
};

/// An integer division whose result does not fit its type.
struct DivisionOverflowError : KernelError {
    const char* what() const noexcept override { return "integer division overflow"; }
};

/// A trade's stock is not a column of a table the trade is measured on. The
/// kernel knows the trade; the binding layer, which knows the trades' labels,
/// sets `label` (the stock's label as text) before the error is translated.
struct MissingLabelError : KernelError {
    std::int64_t trade;
    std::string label;
    explicit MissingLabelError(std::int64_t trade_) : trade(trade_) {}
    const char* what() const noexcept override { return "a trade's stock has no column"; }
};

/// A trade's window holds no row of the table whose last row it reads.
struct EmptyWindowError : KernelError {
    std::int64_t trade;
    explicit EmptyWindowError(std::int64_t trade_) : trade(trade_) {}
    const char* what() const noexcept override { return "a trade's window holds no row"; }
};

/// A negative array size was asked for.
struct NegativeSizeError : KernelError {
    const char* what() const noexcept override { return "negative array size"; }
};

}  // namespace velqor::kernels
