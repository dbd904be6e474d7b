/*
 * Validates JSON in one forward pass over the bytes without building any value. Checker::run loops
 * over what may come next: a value, a property name, or a comma or closer after a value.
 * scan_value dispatches on the first byte, open pushes one byte onto open_ for each non-empty
 * container, and the after-value state pops it at the closer. The scanners advance at_ and, when
 * they fail, leave the fault's offset in fault_at_, which run reports; faults found in run itself
 * use at_. Value and depth limits are checked as each value or container starts, so scanning stops
 * at the first breach.
 */
#include "json_check.hpp"

#include <cstring>
#include <vector>

namespace velqor::kernels {
namespace {

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

bool is_hex(unsigned char byte) {
    return is_digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

class Checker {
public:
    Checker(const unsigned char* text, std::size_t length, const JsonLimits& limits)
        : text_(text), length_(length), limits_(limits) {}

    JsonVerdict run();

private:
    // What the text may hold next.
    enum class Expect { value, property_name, after_value };
    enum Container : unsigned char { array, object };

    void skip_whitespace() {
        while (at_ < length_) {
            unsigned char byte = text_[at_];
            if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') return;
            ++at_;
        }
    }
    bool next_is(unsigned char byte) const { return at_ < length_ && text_[at_] == byte; }
    bool next_is(const char* word, std::size_t size) const {
        return length_ - at_ >= size && std::memcmp(text_ + at_, word, size) == 0;
    }
    JsonVerdict fault(JsonFault kind, std::size_t offset) const { return JsonVerdict{kind, offset}; }

    JsonFault scan_word(const char* word, std::size_t size) {
        if (!next_is(word, size)) return JsonFault::expecting_value;
        at_ += size;
        return JsonFault::none;
    }
    JsonFault scan_value(Expect& expect);
    JsonFault scan_string();
    JsonFault scan_number();
    JsonFault open(Container kind, unsigned char closing, Expect& expect);

    const unsigned char* text_;
    std::size_t length_;
    const JsonLimits& limits_;
    std::size_t at_ = 0;
    std::size_t values_ = 0;
    std::size_t fault_at_ = 0;
    std::vector<unsigned char> open_;  // the containers open, innermost last
};

JsonVerdict Checker::run() {
    Expect expect = Expect::value;
    skip_whitespace();
    for (;;) {
        switch (expect) {
        case Expect::value: {
            JsonFault found = scan_value(expect);
            if (found != JsonFault::none) return fault(found, fault_at_);
            break;
        }
        case Expect::property_name: {
            // Whitespace before a name was already skipped after '{' or ','; a trailing comma in
            // an object, as in {"a":1,}, fails here at the '}'.
            if (!next_is('"')) return fault(JsonFault::expecting_property_name, at_);
            JsonFault found = scan_string();
            if (found != JsonFault::none) return fault(found, fault_at_);
            skip_whitespace();
            if (!next_is(':')) return fault(JsonFault::expecting_colon, at_);
            ++at_;
            skip_whitespace();
            expect = Expect::value;
            break;
        }
        case Expect::after_value: {
            skip_whitespace();
            if (open_.empty()) {
                // Trailing whitespace is allowed, but any other byte after the top value is
                // extra_data: "1 x" fails at offset 2.
                if (at_ != length_) return fault(JsonFault::extra_data, at_);
                return JsonVerdict{};
            }
            bool in_array = open_.back() == array;
            if (next_is(',')) {
                ++at_;
                skip_whitespace();
                expect = in_array ? Expect::value : Expect::property_name;
            } else if (next_is(in_array ? ']' : '}')) {
                ++at_;
                open_.pop_back();
            } else {
                return fault(in_array ? JsonFault::expecting_comma_or_bracket : JsonFault::expecting_comma_or_brace,
                             at_);
            }
            break;
        }
        }
    }
}

// One value from `at_`: a scalar whole, or the opening of a container.
JsonFault Checker::scan_value(Expect& expect) {
    fault_at_ = at_;
    if (at_ == length_) return JsonFault::expecting_value;
    // Counted before the value is read, so with max_values 3 the text [1,2,3] fails at the 3,
    // because the array itself is the first value.
    if (++values_ > limits_.max_values) return JsonFault::too_many_values;
    // Set before dispatch: scalars and empty containers leave it as it is, and open overrides it
    // for a container that has contents.
    expect = Expect::after_value;
    switch (text_[at_]) {
    case '[': return open(array, ']', expect);
    case '{': return open(object, '}', expect);
    case '"': return scan_string();
    case 'n': return scan_word("null", 4);
    case 't': return scan_word("true", 4);
    case 'f': return scan_word("false", 5);
    case 'N': return scan_word("NaN", 3);
    case 'I': return scan_word("Infinity", 8);
    default: return scan_number();
    }
}

JsonFault Checker::open(Container kind, unsigned char closing, Expect& expect) {
    // Checked before the empty test, so with max_depth 1 even [[]] fails at the inner '['.
    if (open_.size() >= limits_.max_depth) return JsonFault::too_deep;
    ++at_;
    skip_whitespace();
    // An empty container is never pushed, so it needs no closer in run and still counts as a
    // value.
    if (next_is(closing)) {  // empty
        ++at_;
        return JsonFault::none;
    }
    open_.push_back(kind);
    expect = kind == array ? Expect::value : Expect::property_name;
    return JsonFault::none;
}

// A string from its opening quote at `at_` to past its closing one.
JsonFault Checker::scan_string() {
    std::size_t opening = at_;
    ++at_;
    while (at_ < length_) {
        unsigned char byte = text_[at_];
        if (byte == '"') {
            ++at_;
            return JsonFault::none;
        }
        // Raw tab and newline fall here too; bytes 0x80 and up pass through as UTF-8.
        if (byte < 0x20) {
            fault_at_ = at_;
            return JsonFault::control_character;
        }
        if (byte != '\\') {
            ++at_;
            continue;
        }
        fault_at_ = at_;
        // A backslash as the last byte leaves the loop and reports an unterminated string at the
        // opening quote.
        if (at_ + 1 == length_) break;
        switch (text_[at_ + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            at_ += 2;
            break;
        case 'u':
            // Four hex digits, whatever they encode: a lone surrogate is read too.
            if (length_ - at_ < 6 || !is_hex(text_[at_ + 2]) || !is_hex(text_[at_ + 3]) || !is_hex(text_[at_ + 4]) ||
                !is_hex(text_[at_ + 5])) {
                return JsonFault::invalid_unicode_escape;
            }
            at_ += 6;
            break;
        default:
            return JsonFault::invalid_escape;
        }
    }
    fault_at_ = opening;
    return JsonFault::unterminated_string;
}

// A number (or -Infinity) from `at_`. As in Python's reader, a "." or an
// exponent without digits after it is not part of the number: what follows
// the number is then refused by the grammar around it.
JsonFault Checker::scan_number() {
    std::size_t start = at_;
    if (next_is('-')) {
        ++at_;
        // -Infinity is the only word that takes a sign; -NaN and a bare minus fail as
        // expecting_value at the minus.
        if (next_is("Infinity", 8)) {
            at_ += 8;
            return JsonFault::none;
        }
    }
    std::size_t integer_start = at_;
    // A leading 0 stands alone: in 01 the 1 is left for run, which refuses it as extra_data or as
    // a missing comma.
    if (next_is('0')) {
        ++at_;
    } else if (at_ < length_ && text_[at_] >= '1' && text_[at_] <= '9') {
        while (at_ < length_ && is_digit(text_[at_])) ++at_;
    } else {
        fault_at_ = start;
        return JsonFault::expecting_value;
    }
    std::size_t integer_digits = at_ - integer_start;
    bool is_integer = true;
    // Two bytes are checked, so 1. stops before the dot while 1.5 consumes both.
    if (length_ - at_ >= 2 && text_[at_] == '.' && is_digit(text_[at_ + 1])) {
        at_ += 2;
        while (at_ < length_ && is_digit(text_[at_])) ++at_;
        is_integer = false;
    }
    if (next_is('e') || next_is('E')) {
        std::size_t exponent = at_ + 1;
        if (exponent < length_ && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
        // The exponent is taken only when digits follow, so 1e+ ends the number at 1 and run
        // refuses the e.
        if (exponent < length_ && is_digit(text_[exponent])) {
            while (exponent < length_ && is_digit(text_[exponent])) ++exponent;
            at_ = exponent;
            is_integer = false;
        }
    }
    // Python refuses to convert an integer of more digits than its limit.
    if (is_integer && limits_.max_integer_digits != 0 && integer_digits > limits_.max_integer_digits) {
        fault_at_ = start;
        return JsonFault::integer_too_long;
    }
    return JsonFault::none;
}

}  // namespace

JsonVerdict check_json(const unsigned char* text, std::size_t length, const JsonLimits& limits) {
    return Checker(text, length, limits).run();
}

}  // namespace velqor::kernels
