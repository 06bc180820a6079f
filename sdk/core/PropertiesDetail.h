#pragma once

#include <Eigen/Core>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Talvoren {

/// Types and text conversions behind `Properties`.
///
/// Every parameter value is kept as text. Numbers are written in the shortest
/// form that reads back to the identical value, so a double survives any
/// number of write/read cycles bit for bit; composite values (vectors,
/// matrices, lists) are their numbers separated by single blanks.
namespace PropertiesDetail {

/// The kind of a parameter: a hint for editors and panels on how to show it.
/// 0 means none; the numbers are stored in files and must never change.
enum ParamType : int
{
	None = 0,
	Text = 1,
	Checkbox = 2,
	Integer = 3,
	Real = 4,
	Vector = 5,
	Matrix = 6,
	Color = 7,
	Enumeration = 8,
	Directory = 9,
	FilePath = 10,
	MultiLineText = 11
};

/// Text form of one number.
std::string formatDouble(double value);
std::string formatFloat(float value);
std::string formatInteger(long long value);
std::string formatUnsigned(unsigned long long value);

/// Reads one number; blanks around it are allowed, anything else after it is not.
bool parseDouble(std::string_view text, double& value);
bool parseFloat(std::string_view text, float& value);
bool parseInteger(std::string_view text, long long& value);
bool parseUnsigned(std::string_view text, unsigned long long& value);
/// "1", "0", "true", "false" (any case).
bool parseBool(std::string_view text, bool& value);
/// Whether the text is one decimal number ("9e18", "-1e30", "1e400",
/// "3000000000") of a whole value below `lowest` or at or beyond `beyond`:
/// a whole number a reader of that range refuses for its size, whatever
/// its form.
bool isWholeOutside(std::string_view text, double lowest, double beyond);

/// Splits a list of numbers at blanks, tabs, line breaks and commas.
std::vector<std::string_view> splitList(std::string_view text);

template <typename T, typename = void>
struct Converter;

template <typename T>
struct IsOptional : std::false_type
{
};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type
{
};
template <typename T>
struct IsVector : std::false_type
{
};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type
{
};

template <typename T>
struct Converter<T, std::enable_if_t<std::is_same_v<T, bool>>>
{
	static const char* expected() { return "true or false (1 or 0)"; }
	static std::string toText(bool v) { return v ? "1" : "0"; }
	static bool fromText(std::string_view t, bool& v) { return parseBool(t, v); }
};

template <typename T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
{
	static const char* expected()
	{
		if constexpr (std::is_signed_v<T>)
			return "a whole number";
		else
			return "a whole number of at least 0";
	}
	static std::string toText(T v)
	{
		if constexpr (std::is_signed_v<T>)
			return formatInteger(static_cast<long long>(v));
		else
			return formatUnsigned(static_cast<unsigned long long>(v));
	}
	/// Whether a text it refuses is a whole number out of its range.
	static bool beyondRange(std::string_view t)
	{
		const double beyond = std::ldexp(1.0, std::numeric_limits<T>::digits);
		return isWholeOutside(t, std::is_signed_v<T> ? -beyond : 0.0, beyond);
	}
	static bool fromText(std::string_view t, T& v)
	{
		if constexpr (std::is_signed_v<T>)
		{
			long long x = 0;
			if (!parseInteger(t, x) || x < static_cast<long long>(std::numeric_limits<T>::min()) ||
				x > static_cast<long long>(std::numeric_limits<T>::max()))
				return false;
			v = static_cast<T>(x);
		}
		else
		{
			unsigned long long x = 0;
			if (!parseUnsigned(t, x) || x > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
				return false;
			v = static_cast<T>(x);
		}
		return true;
	}
};

/// Enumerations are stored as their integer value; any integer is accepted.
template <typename T>
struct Converter<T, std::enable_if_t<std::is_enum_v<T>>>
{
	using U = std::underlying_type_t<T>;
	static const char* expected() { return Converter<U>::expected(); }
	static std::string toText(T v) { return Converter<U>::toText(static_cast<U>(v)); }
	static bool beyondRange(std::string_view t) { return Converter<U>::beyondRange(t); }
	static bool fromText(std::string_view t, T& v)
	{
		U x{};
		if (!Converter<U>::fromText(t, x))
			return false;
		v = static_cast<T>(x);
		return true;
	}
};

template <>
struct Converter<double>
{
	static const char* expected() { return "a number"; }
	static std::string toText(double v) { return formatDouble(v); }
	static bool fromText(std::string_view t, double& v) { return parseDouble(t, v); }
};

template <>
struct Converter<float>
{
	static const char* expected() { return "a number"; }
	static std::string toText(float v) { return formatFloat(v); }
	static bool fromText(std::string_view t, float& v) { return parseFloat(t, v); }
};

template <>
struct Converter<std::string>
{
	static const char* expected() { return "a text"; }
	static std::string toText(const std::string& v) { return v; }
	static bool fromText(std::string_view t, std::string& v)
	{
		v = std::string(t);
		return true;
	}
};

/// Only for writing: a view cannot own what it would read.
template <>
struct Converter<std::string_view>
{
	static std::string toText(std::string_view v) { return std::string(v); }
};

template <>
struct Converter<std::filesystem::path>
{
	static const char* expected() { return "a path"; }
	static std::string toText(const std::filesystem::path& v) { return v.string(); }
	static bool fromText(std::string_view t, std::filesystem::path& v)
	{
		v = std::filesystem::path(std::string(t));
		return true;
	}
};

/// Text-like value types of our own (such as `Filesystem::Path`): made from a
/// string and handing their text out through `str()`.
template <typename T>
struct Converter<T, std::enable_if_t<!std::is_same_v<T, std::string> && std::is_constructible_v<T, std::string> &&
									 std::is_convertible_v<decltype(std::declval<const T&>().str()), std::string>>>
{
	static const char* expected() { return "a text"; }
	static std::string toText(const T& v) { return std::string(v.str()); }
	static bool fromText(std::string_view t, T& v)
	{
		v = T(std::string(t));
		return true;
	}
};

/// Fixed-size Eigen vectors and matrices: all coefficients, row by row.
template <typename S, int R, int C, int O, int MR, int MC>
struct Converter<Eigen::Matrix<S, R, C, O, MR, MC>, std::enable_if_t<(R > 0 && C > 0)>>
{
	using M = Eigen::Matrix<S, R, C, O, MR, MC>;
	static const char* expected()
	{
		static const std::string text = std::to_string(R * C) + (std::is_integral_v<S> ? " whole numbers" : " numbers");
		return text.c_str();
	}
	static std::string toText(const M& m)
	{
		std::string out;
		for (int r = 0; r < R; ++r)
			for (int c = 0; c < C; ++c)
			{
				if (!out.empty())
					out += ' ';
				out += Converter<S>::toText(m(r, c));
			}
		return out;
	}
	static bool fromText(std::string_view t, M& m)
	{
		auto parts = splitList(t);
		if (parts.size() != static_cast<size_t>(R * C))
			return false;
		M tmp;
		for (int r = 0; r < R; ++r)
			for (int c = 0; c < C; ++c)
				if (!Converter<S>::fromText(parts[static_cast<size_t>(r * C + c)], tmp(r, c)))
					return false;
		m = tmp;
		return true;
	}
};

/// Lists of numbers (or of fixed-size vectors, flattened): any count, also none.
template <typename E>
struct Converter<std::vector<E>, std::enable_if_t<!std::is_same_v<E, std::string> && !std::is_same_v<E, bool>>>
{
	static const char* expected()
	{
		if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E>)
			return std::is_floating_point_v<E> ? "a list of numbers" : "a list of whole numbers";
		else
		{
			static const std::string text = "a list of numbers in groups of " + std::to_string(E::RowsAtCompileTime * E::ColsAtCompileTime);
			return text.c_str();
		}
	}
	static std::string toText(const std::vector<E>& list)
	{
		std::string out;
		for (const auto& e : list)
		{
			if (!out.empty())
				out += ' ';
			out += Converter<E>::toText(e);
		}
		return out;
	}
	static bool fromText(std::string_view t, std::vector<E>& list)
	{
		auto parts = splitList(t);
		std::vector<E> tmp;
		if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E>)
		{
			tmp.resize(parts.size());
			for (size_t i = 0; i < parts.size(); ++i)
				if (!Converter<E>::fromText(parts[i], tmp[i]))
					return false;
		}
		else
		{
			// Fixed-size Eigen elements: consecutive groups of their coefficient count.
			constexpr size_t n = static_cast<size_t>(E::RowsAtCompileTime * E::ColsAtCompileTime);
			if (parts.size() % n != 0)
				return false;
			tmp.resize(parts.size() / n);
			for (size_t i = 0; i < tmp.size(); ++i)
				for (size_t k = 0; k < n; ++k)
				{
					typename E::Scalar s{};
					if (!Converter<typename E::Scalar>::fromText(parts[i * n + k], s))
						return false;
					tmp[i](static_cast<Eigen::Index>(k / E::ColsAtCompileTime), static_cast<Eigen::Index>(k % E::ColsAtCompileTime)) = s;
				}
		}
		list = std::move(tmp);
		return true;
	}
};

/// An absent optional value is stored as the empty text; an empty text reads
/// back as an absent value (also for optional strings).
template <typename T>
struct Converter<std::optional<T>>
{
	static const char* expected()
	{
		static const std::string text = std::string(Converter<T>::expected()) + " or nothing";
		return text.c_str();
	}
	static std::string toText(const std::optional<T>& v) { return v ? Converter<T>::toText(*v) : std::string(); }
	static bool fromText(std::string_view t, std::optional<T>& v)
	{
		if (t.find_first_not_of(" \t\r\n") == std::string_view::npos)
		{
			v.reset();
			return true;
		}
		T x{};
		if (!Converter<T>::fromText(t, x))
			return false;
		v = std::move(x);
		return true;
	}
};

/// Whether a value's text is empty or holds blanks alone: no value at all.
inline bool isBlank(std::string_view text)
{
	return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

/// Whether every number a value holds is finite (values without floating-point numbers are).
template <typename T>
bool isFinite(const T& value)
{
	if constexpr (std::is_floating_point_v<T>)
		return std::isfinite(value);
	else if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>)
	{
		if constexpr (std::is_floating_point_v<typename T::Scalar>)
			return value.allFinite();
		else
			return true;
	}
	else if constexpr (IsOptional<T>::value)
		return !value || isFinite(*value);
	else if constexpr (IsVector<T>::value)
	{
		for (const auto& e : value)
			if (!isFinite(e))
				return false;
		return true;
	}
	else
		return true;
}

template <typename T, typename = void>
struct IsConvertible : std::false_type
{
};
template <typename T>
struct IsConvertible<T, std::void_t<decltype(Converter<T>::toText(std::declval<const T&>()))>> : std::true_type
{
};

/// Parses an attribute text "name: value, name: 'value, with commas'" into
/// (name, value) pairs; a quote inside a quoted value is written twice.
/// Returns false (and fills nothing) when the text is malformed.
bool parseAttributeText(std::string_view text, std::vector<std::pair<std::string, std::string>>& attributes);
/// The inverse of parseAttributeText; values with commas, quotes or outer blanks are quoted.
std::string formatAttributeText(const std::vector<std::pair<std::string, std::string>>& attributes);

}    // namespace PropertiesDetail
}    // namespace Talvoren
