#pragma once

#include <string>
#include <tuple>
#include <utility>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

namespace orvix {
namespace libs {
namespace config {

// Why a look-up failed, in words; may hold several lines.
struct error_reason
{
    std::string reason;
};

// The outcome of a look-up: either the value found or the reason it was not.
// Results are summed with operator+ so that a whole set of look-ups either
// gives all of its values or all of its failure texts.
template <typename T>
class result
{
public:
    using value_type = boost::variant<T, error_reason>;
    using result_type = T;

    result(result_type _value)  // NOLINT: implicit by design
        : m_value(std::move(_value))
    {
    }

    result(error_reason _reason)  // NOLINT: implicit by design
        : m_value(std::move(_reason))
    {
    }

    bool ok() const { return m_value.which() == 0; }

    boost::optional<T> try_get() const
    {
        const T* value = boost::get<T>(&m_value);
        return value ? boost::make_optional(*value) : boost::none;
    }

    // Throws boost::bad_optional_access on a failed result.
    T value() const { return try_get().value(); }

    // The failure text; empty for a result that holds a value.
    std::string reason() const
    {
        if (const error_reason* failure = boost::get<error_reason>(&m_value)) {
            return failure->reason;
        }
        return std::string();
    }

private:
    value_type m_value;
};

template <typename T>
std::tuple<T> ensure_tuple(T _value)
{
    return std::tuple<T>(std::move(_value));
}

template <typename... Ts>
std::tuple<Ts...> ensure_tuple(std::tuple<Ts...> _value)
{
    return _value;
}

// Values are collected left to right into one tuple; failure texts are joined
// with line feeds, in the order of the operands.
template <typename A, typename B>
auto operator+(const result<A>& _lhs, const result<B>& _rhs)
    -> result<decltype(std::tuple_cat(ensure_tuple(std::declval<A>()), std::make_tuple(std::declval<B>())))>
{
    using sum_type = decltype(std::tuple_cat(ensure_tuple(std::declval<A>()), std::make_tuple(std::declval<B>())));
    if (_lhs.ok() && _rhs.ok()) {
        return result<sum_type>(std::tuple_cat(ensure_tuple(_lhs.value()), std::make_tuple(_rhs.value())));
    }
    if (!_lhs.ok() && !_rhs.ok()) {
        return result<sum_type>(error_reason{_lhs.reason() + '\n' + _rhs.reason()});
    }
    if (_lhs.ok()) {
        return result<sum_type>(error_reason{_rhs.reason()});
    }
    return result<sum_type>(error_reason{_lhs.reason()});
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
