#pragma once

#include "sdk/core/PropertiesDetail.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Talvoren {

/// A named tree of typed parameters and ordered sub-blocks.
///
/// Parameters keep their insertion order and are unique by key; sub-blocks
/// keep their order and may share a name. Each parameter holds a value, an
/// optional default value, a kind (`PropertiesDetail::ParamType`, 0 for none)
/// and ordered text attributes; each block holds ordered text attributes too.
///
/// Values are stored as text (see PropertiesDetail), so a value written as one
/// type can be read as another wherever the text allows it: an int as a
/// double, a 3-vector as a list of doubles. A read that cannot convert fails
/// and leaves the caller's value untouched.
class Properties
{
public:
	using Attributes = std::vector<std::pair<std::string, std::string>>;

	/// What `compareWith` looks at; combine with `|`.
	enum CompareFlag : int
	{
		CompareName = 1,              ///< the names of the two trees themselves
		CompareBlockAttributes = 2,   ///< attributes of the blocks
		CompareParamAttributes = 4,   ///< attributes of the parameters
		CompareParamTypes = 8,        ///< parameter kinds
		CompareValues = 16,           ///< keys and values of parameters and the sub-blocks' names and values
		CompareDefaults = 32,         ///< default values
		CompareParamOrder = 64,       ///< order of the parameters
		CompareSubBlockOrder = 128,   ///< order of sub-blocks of different names
		CompareAll = 255
	};

	/// Options of `copyFrom`; combine with `|`.
	enum CopyOption : int
	{
		CopyDefault = 0,            ///< parameters replace those of the same key; sub-blocks are appended
		MergeSubBlocks = 1,         ///< a sub-block is merged into the first one of its name (appended when none)
		SkipSubBlocks = 2,          ///< only parameters are copied
		CopyBlockAttributes = 4,    ///< the source's block attributes are merged in too
		KeepExisting = 8            ///< parameters already present are left as they are
	};

	explicit Properties(std::string name = {});
	Properties(const Properties& other);
	Properties(Properties&& other) noexcept;
	Properties& operator=(const Properties& other);
	Properties& operator=(Properties&& other) noexcept;
	~Properties();

	/// Same name, values, defaults, kinds, attributes and sub-blocks (`compareWith` with all flags).
	bool operator==(const Properties& other) const;
	bool operator!=(const Properties& other) const { return !(*this == other); }

	const std::string& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

	/// Removes every parameter, sub-block and block attribute; keeps the name.
	void clear();
	/// No parameters and no sub-blocks.
	bool isEmpty() const { return m_params.empty() && m_subs.empty(); }

	// ---- Block attributes ----
	const Attributes& attributes() const { return m_attributes; }
	/// Replaces all block attributes.
	void setAttributes(Attributes attributes) { m_attributes = std::move(attributes); }
	/// Sets one block attribute, replacing a previous value of the same name in place.
	void setAttribute(const std::string& name, std::string value);
	/// The attribute's value, or the empty text when absent.
	std::string attribute(const std::string& name) const;
	bool hasAttribute(const std::string& name) const;
	bool removeAttribute(const std::string& name);

	// ---- Parameters ----

	/// Writes a value under a key; an existing parameter keeps its default, kind and attributes.
	template <typename T>
	void setParam(const std::string& key, const T& value)
	{
		setParamText(key, PropertiesDetail::Converter<Plain<T>>::toText(value));
	}
	/// Writes a value and a default value under a key; the default is taken as the value's type.
	template <typename T, typename D>
	void setParam(const std::string& key, const T& value, const D& defaultValue)
	{
		using C = PropertiesDetail::Converter<Plain<T>>;
		setParamText(key, C::toText(value));
		setParamDefaultText(key, C::toText(static_cast<Plain<T>>(defaultValue)));
	}

	/// Fills `value` and returns true when the key exists and its text converts
	/// to T; otherwise returns false and leaves `value` untouched. A text that
	/// does not convert, or converts to numbers that are not all finite, is
	/// remembered for `readProblems`. An empty (or blank) text that T cannot
	/// hold, such as a number's, is no value at all rather than a wrong one:
	/// the key reads as if it were absent, and is no problem.
	template <typename T>
	bool param(const std::string& key, T& value) const
	{
		const Param* p = find(key);
		if (!p)
			return false;
		using C = PropertiesDetail::Converter<T>;
		p->readMark.askedAs.store(C::expected(), std::memory_order_relaxed);
		if (!C::fromText(p->value, value))
		{
			// A printed configuration leaves the settings it has no value of
			// empty (a frame size without frames): read back, they stay as they are.
			if (!PropertiesDetail::isBlank(p->value))
			{
				unsigned failure = ReadMark::Failed;
				if constexpr (requires { C::beyondRange(std::string_view()); })
					if (C::beyondRange(p->value))
						failure |= ReadMark::BeyondRange;
				p->readMark.conversion.fetch_or(failure, std::memory_order_relaxed);
			}
			return false;
		}
		p->readMark.convert(PropertiesDetail::isFinite(value));
		return true;
	}
	/// The value under the key, or `defaultValue` when it is absent or does not convert.
	/// Give the default as a value: with a modifiable variable the filling form above is chosen.
	template <typename T>
	T param(const std::string& key, const std::type_identity_t<T>& defaultValue) const
	{
		T value = defaultValue;
		param(key, value);
		return value;
	}
	/// The value under the key when it exists and converts.
	template <typename T>
	std::optional<T> paramValue(const std::string& key) const
	{
		T value{};
		if (!param(key, value))
			return std::nullopt;
		return value;
	}

	/// Fills `value` from the parameter's default value; false when there is none or it does not convert.
	template <typename T>
	bool paramDefault(const std::string& key, T& value) const
	{
		const Param* p = find(key);
		return p && p->defaultValue && PropertiesDetail::Converter<T>::fromText(*p->defaultValue, value);
	}
	template <typename T>
	bool setParamDefault(const std::string& key, const T& defaultValue)
	{
		return setParamDefaultText(key, PropertiesDetail::Converter<Plain<T>>::toText(defaultValue));
	}

	bool hasParam(const std::string& key) const { return find(key) != nullptr; }
	/// Whether the key exists with a text that is not blank (see `param`).
	bool hasParamValue(const std::string& key) const
	{
		const Param* p = find(key);
		return p && !PropertiesDetail::isBlank(p->value);
	}
	/// Whether some parameter of the tree, at any depth, holds a text that is
	/// not blank. The blank ones count as read, as they ask for nothing: a
	/// block left empty is taken as a whole for "as it is", whatever keys it
	/// has; a key with a value stays for its reader.
	bool holdsValues() const;
	bool contains(const std::string& key) const { return hasParam(key); }
	/// Returns whether the key existed.
	bool removeParam(const std::string& key);
	/// Keys in the order of their first insertion.
	std::vector<std::string> paramKeys() const;
	size_t numParams() const { return m_params.size(); }

	/// The stored text of a value, or nothing when the key is absent.
	std::optional<std::string> paramText(const std::string& key) const;
	void setParamText(const std::string& key, std::string text);
	std::optional<std::string> paramDefaultText(const std::string& key) const;
	/// False (and nothing written) when the key is absent.
	bool setParamDefaultText(const std::string& key, std::string text);
	bool hasParamDefault(const std::string& key) const;
	bool removeParamDefault(const std::string& key);

	/// The parameter's kind (`PropertiesDetail::ParamType`); 0 when none or absent.
	int paramType(const std::string& key) const;
	/// False (and nothing written) when the key is absent.
	bool setParamType(const std::string& key, int type);

	/// Parameter attributes, in the order they were first set; empty when the key is absent.
	Attributes paramAttributes(const std::string& key) const;
	/// Sets each given attribute (replacing one of the same name in place,
	/// keeping the others). False when the key is absent.
	bool setParamAttributes(const std::string& key, const Attributes& attributes);
	/// As above, from a text such as "label: 'Skip frames', min: 0, max: 999".
	/// False when the key is absent or the text is malformed (nothing is set then).
	bool setParamAttributes(const std::string& key, std::string_view attributeText);
	bool setParamAttribute(const std::string& key, const std::string& name, std::string value);
	/// The attribute's value, or the empty text when the key or the attribute is absent.
	std::string paramAttribute(const std::string& key, const std::string& name) const;
	bool hasParamAttribute(const std::string& key, const std::string& name) const;
	bool removeParamAttribute(const std::string& key, const std::string& name);
	void clearParamAttributes(const std::string& key);

	// ---- Sub-blocks ----

	/// The first sub-block of this name, or null.
	const Properties* subProperties(const std::string& name) const;
	/// The first sub-block of this name; when there is none, a new one when
	/// `create` is true, else null.
	Properties* subProperties(const std::string& name, bool create = false);
	/// Appends a new empty sub-block, also when one of this name exists.
	Properties* addSubProperties(const std::string& name);
	/// Appends a copy of a block under its own name.
	Properties* addSubProperties(const Properties& block);
	/// Appends a block, taking ownership; a null block adds nothing and returns null.
	Properties* addSubProperties(std::unique_ptr<Properties> block);

	/// The sub-blocks of this name, in order.
	std::vector<Properties*> subPropertiesList(const std::string& name);
	std::vector<const Properties*> subPropertiesList(const std::string& name) const;
	/// All sub-blocks, in order.
	std::vector<Properties*> subPropertiesList();
	std::vector<const Properties*> subPropertiesList() const;
	size_t numSubProperties() const { return m_subs.size(); }

	/// Removes (and destroys) one sub-block; false when it is not a direct sub-block.
	bool removeSubProperties(const Properties* block);
	/// Removes every sub-block of this name; returns how many.
	int removeSubProperties(const std::string& name);
	/// Removes one sub-block and hands it over; null when it is not a direct sub-block.
	std::unique_ptr<Properties> takeSubProperties(const Properties* block);

	// ---- Read marks ----

	/// Forgets which parameters and sub-blocks were read, in the whole tree.
	void clearReadMarks();
	/// Paths ("key", "block/key") of the parameters no const lookup (`param`,
	/// `paramText`, `hasParam`, ...) asked for since `clearReadMarks`, in
	/// order: settings that a reader such as an algorithm's `configure` did
	/// not use, at any depth. Looking a block up reads none of its keys; a
	/// reader that keeps a copy to read later lists them (AcceptedSettings).
	std::vector<std::string> unreadParamPaths() const;

	/// A value that a reader could not take as it asked for it.
	struct ReadProblem
	{
		std::string path;        ///< "key" or "block/key"
		std::string text;        ///< the stored text
		std::string expected;    ///< what the reader asked for ("a whole number"), or empty when it read a number that is not finite
		bool beyondRange = false;    ///< the text is a whole number out of the range of the type that read it ("9e18" for an int)
	};
	/// Since `clearReadMarks`: the parameters whose text no typed read could
	/// convert (some read failed and none succeeded), and those read as
	/// floating-point numbers that are not finite, in order. A reader's
	/// `configure` that meets one keeps its old value; a program that wants
	/// every setting applied or refused reports them.
	std::vector<ReadProblem> readProblems() const;
	/// What the last typed read of the key since `clearReadMarks` asked its
	/// text to be ("a whole number", "3 numbers"), or nothing.
	std::optional<std::string> paramReadAs(const std::string& key) const;

	// ---- Whole trees ----

	/// Copies parameters (value, default, kind, attributes) and sub-blocks of
	/// another tree into this one. A non-empty `filter` restricts the copy to
	/// parameters and sub-blocks whose key or name it lists.
	void copyFrom(const Properties& other, int options = CopyDefault, const std::vector<std::string>& filter = {});

	/// True when the two trees agree in everything the flags select. When they
	/// differ and `differences` is given, it receives one line per difference
	/// with the path to it ("root/sub[1]: value of 'x' differs: '1' vs '2'").
	bool compareWith(const Properties& other, int flags = CompareAll, std::string* differences = nullptr) const;

private:
	template <typename T, typename = void>
	struct PlainOf
	{
		using type = std::conditional_t<std::is_convertible_v<const T&, std::string> && !std::is_same_v<T, std::string>, std::string, T>;
	};
	/// Eigen expressions (`Vector3d::Zero()`, `a + b`) are stored as the matrix they evaluate to.
	template <typename T>
	struct PlainOf<T, std::enable_if_t<std::is_base_of_v<Eigen::DenseBase<T>, T>>>
	{
		using type = typename T::PlainObject;
	};
	template <typename T>
	using Plain = typename PlainOf<T>::type;

	/// Whether a value or block was asked for; atomic, since readers on
	/// several threads may look at one tree at once.
	/// Also what typed reads made of a value: converted, failed to convert
	/// (and what was asked for), converted to numbers that are not finite.
	struct ReadMark
	{
		enum Conversion : unsigned
		{
			Converted = 1,
			Failed = 2,
			NotFinite = 4,
			BeyondRange = 8    ///< a failed read met a whole number out of its type's range
		};
		mutable std::atomic<bool> read{false};
		mutable std::atomic<unsigned> conversion{0};
		/// The description of the type the last typed read asked for (static text).
		mutable std::atomic<const char*> askedAs{nullptr};
		ReadMark() = default;
		ReadMark(const ReadMark& other) noexcept
			: read(other.read.load(std::memory_order_relaxed)),
			  conversion(other.conversion.load(std::memory_order_relaxed)),
			  askedAs(other.askedAs.load(std::memory_order_relaxed))
		{
		}
		ReadMark& operator=(const ReadMark& other) noexcept
		{
			read.store(other.read.load(std::memory_order_relaxed), std::memory_order_relaxed);
			conversion.store(other.conversion.load(std::memory_order_relaxed), std::memory_order_relaxed);
			askedAs.store(other.askedAs.load(std::memory_order_relaxed), std::memory_order_relaxed);
			return *this;
		}
		void mark() const { read.store(true, std::memory_order_relaxed); }
		bool isRead() const { return read.load(std::memory_order_relaxed); }
		void convert(bool finite) const { conversion.fetch_or(finite ? Converted : Converted | NotFinite, std::memory_order_relaxed); }
		void clear() const
		{
			read.store(false, std::memory_order_relaxed);
			conversion.store(0, std::memory_order_relaxed);
			askedAs.store(nullptr, std::memory_order_relaxed);
		}
	};

	struct Param
	{
		std::string key;
		std::string value;
		std::optional<std::string> defaultValue;
		int type = 0;
		Attributes attributes;
		ReadMark readMark;
	};

	const Param* find(const std::string& key) const;
	Param* find(const std::string& key);
	const std::string* findText(const std::string& key) const;
	void rebuildIndex();
	bool compareInto(const Properties& other, int flags, const std::string& path, std::string* out) const;

	std::string m_name;
	Attributes m_attributes;
	std::vector<Param> m_params;
	std::unordered_map<std::string, size_t> m_index;
	std::vector<std::unique_ptr<Properties>> m_subs;
	ReadMark m_readMark;    // the block looked up by name
};

}    // namespace Talvoren
