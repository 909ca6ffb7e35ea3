// A value or an error, for the stratum wire code.
//
// The wire decoders and writers are also built by the fuzzing compiler (clang with
// libstdc++), which cannot instantiate std::expected; this small type has the part of
// its interface those functions need, so callers read it the same way.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qb {

template <typename E>
struct WireFailure {
    E error;
};

template <typename E>
WireFailure<std::decay_t<E>> wire_failure(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class WireResult {
public:
    WireResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename F>
    WireResult(WireFailure<F> failed) : state_(std::in_place_index<1>, std::move(failed.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<WireResult*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return checked_value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &value(); }

    const E& error() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    T& checked_value() {
        assert(has_value());
        return std::get<0>(state_);
    }

    std::variant<T, E> state_;
};

// Success without a value, or an error; default-constructed it is success.
template <typename E>
class WireResult<void, E> {
public:
    WireResult() = default;
    template <typename F>
    WireResult(WireFailure<F> failed) : error_(std::move(failed.error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    const E& error() const {
        assert(!has_value());
        return *error_;
    }

private:
    std::optional<E> error_;
};

}  // namespace qb
