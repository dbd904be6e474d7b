// A check that a UTF-8 text is one JSON value in the dialect that Python's
// json.loads reads with its default options, without building the value: the
// report service checks documents of a hundred megabytes this way in constant
// memory (a stack of one byte per open container, bounded by the depth limit).
//
// Hand-written because no well-kept library reads this dialect (the bare
// tokens NaN, Infinity and -Infinity, lone surrogate escapes) without building
// the tree, on every interpreter the package runs on.
#pragma once
#include <cstddef>

namespace velqor::kernels {

/// Bounds on a text's complexity; `max_integer_digits` 0 means no bound.
struct JsonLimits {
    std::size_t max_values = 0;          // values of every kind, containers included
    std::size_t max_depth = 0;           // containers open at once
    std::size_t max_integer_digits = 0;  // digits of a number with neither fraction nor exponent
};

/// Why a text was refused; `none` when it is one JSON value.
enum class JsonFault {
    none,
    expecting_value,
    expecting_property_name,
    expecting_colon,
    expecting_comma_or_bracket,  // in an array
    expecting_comma_or_brace,    // in an object
    unterminated_string,
    control_character,  // a byte below 0x20 inside a string
    invalid_escape,
    invalid_unicode_escape,
    extra_data,
    too_many_values,
    too_deep,
    integer_too_long,
};

struct JsonVerdict {
    JsonFault fault = JsonFault::none;
    std::size_t offset = 0;  // byte offset of the fault in the text
};

/// Checks `text[0, length)`, which must be valid UTF-8 (the caller decodes it
/// first): whitespace is " \t\n\r" only, strings refuse raw control
/// characters, and every `\u` escape needs four hex digits, surrogates or not.
/// The first fault found is reported, so a text over a limit costs no more
/// than the limit's worth of work.
JsonVerdict check_json(const unsigned char* text, std::size_t length, const JsonLimits& limits);

}  // namespace velqor::kernels
