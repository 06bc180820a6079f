#include "sdk/ml/ReplaceLabelsValuesOperation.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace Talvoren::ML {

namespace {

template <typename T>
void replaceValues(TypedImage<T>& image, const std::unordered_map<double, double>& replacement, const std::optional<int>& fallback)
{
	for (T& v : image)
	{
		auto it = replacement.find(static_cast<double>(v));
		if (it != replacement.end())
			v = TypedImage<T>::convert(it->second);
		else if (fallback)
			v = TypedImage<T>::convert(*fallback);
	}
}

// The first of the values that a pixel of type T cannot hold, if any. Such a
// value would be clamped into the type's range, merging the label with the
// background or with another label without a word.
template <typename T>
std::optional<int> firstUnstorable(const std::vector<int>& values)
{
	if constexpr (std::is_integral_v<T>)
		for (int v : values)
			if (static_cast<long long>(v) < static_cast<long long>(std::numeric_limits<T>::lowest()) ||
				static_cast<long long>(v) > static_cast<long long>(std::numeric_limits<T>::max()))
				return v;
	return std::nullopt;
}

}    // namespace

ReplaceLabelsValuesOperation::ReplaceLabelsValuesOperation(std::vector<int> oldValues_, std::vector<int> newValues_, bool labelsOnly,
	std::optional<int> defaultValue_)
	: Operation("ReplaceLabelsValuesOperation", labelsOnly ? ProcessingPolicy::OnlyLabels : ProcessingPolicy::Everything)
	, oldValues("old_values", {}, this)
	, newValues("new_values", {}, this)
	, defaultValue("default_value", std::nullopt, this)
{
	oldValues = std::move(oldValues_);
	newValues = std::move(newValues_);
	defaultValue = defaultValue_;
}

bool ReplaceLabelsValuesOperation::configure(const Properties& properties)
{
	// A value that does not read as whole numbers is refused, not skipped.
	std::vector<int> list;
	std::optional<int> single;
	for (const auto* key : {&oldValues.name(), &newValues.name(), &defaultValue.name()})
	{
		const bool readable = *key == defaultValue.name() ? properties.param(*key, single) : properties.param(*key, list);
		if (properties.contains(*key) && !readable)
		{
			Log::log(Log::Error, logCategory(), "The value '" + properties.paramText(*key).value_or("") + "' of '" + *key + "' is not " +
					(*key == defaultValue.name() ? "a whole number or empty" : "a list of whole numbers") + "; nothing was changed.");
			return false;
		}
	}
	const std::vector<int> oldBefore = oldValues, newBefore = newValues;
	const std::optional<int> defaultBefore = defaultValue;
	if (!Operation::configure(properties))
		return false;
	std::string refusal;
	if (oldValues->size() != newValues->size())
		refusal = fmt::format("'{}' holds {} value{} and '{}' {}: each old value needs the new value at its position; the values stay as they were.",
			oldValues.name(), oldValues->size(), oldValues->size() == 1 ? "" : "s", newValues.name(), newValues->size());
	// Settings that would copy every pixel as it is: a run that changes
	// nothing would pass for one that did what was asked.
	else if (oldValues->empty() && !defaultValue.value())
		refusal = fmt::format("'{}' and '{}' are both empty and there is no '{}': nothing would be replaced; the values stay as they were.",
			oldValues.name(), newValues.name(), defaultValue.name());
	if (refusal.empty())
		return true;
	Log::log(Log::Error, logCategory(), refusal);
	oldValues = oldBefore;
	newValues = newBefore;
	defaultValue = defaultBefore;
	return false;
}

std::shared_ptr<SharedImageSet> ReplaceLabelsValuesOperation::processImages(std::shared_ptr<SharedImageSet> input)
{
	if (inputIsEmptyOrNull(input.get()))
		return input;
	if (oldValues->size() != newValues->size())
		throwOperationError(fmt::format("{} old values cannot be replaced by {} new values.", oldValues->size(), newValues->size()));
	std::unordered_map<double, double> replacement;
	for (size_t i = 0; i < oldValues->size(); ++i)
		replacement.emplace(oldValues.value()[i], newValues.value()[i]);    // the first entry of a repeated old value wins
	std::shared_ptr<SharedImageSet> output = input->clone();
	for (int i = 0; i < output->size(); ++i)
	{
		MemImage* mem = output->mem(i);
		if (!mem)
			throwOperationError(fmt::format("Frame {} has no pixels in memory.", i));
		dispatchPixelType(mem->descriptor().pixelType(), [&](auto value) {
			using T = decltype(value);
			if constexpr (std::is_integral_v<T>)
			{
				// An old value the pixels cannot hold matches no pixel: the
				// label it was meant for is not where the caller thinks.
				const std::vector<int> fallback = defaultValue.value() ? std::vector<int>{*defaultValue.value()} : std::vector<int>();
				for (const auto& [key, values] : {std::pair{&oldValues.name(), &oldValues.value()}, std::pair{&newValues.name(), &newValues.value()},
						 std::pair{&defaultValue.name(), &fallback}})
					if (const std::optional<int> bad = firstUnstorable<T>(*values))
						throwOperationError(fmt::format("the value {} of '{}' does not fit the {}-bit pixels of frame {}, which hold {} to {}; nothing was "
														"replaced",
							*bad, *key, 8 * sizeof(T), i, static_cast<long long>(std::numeric_limits<T>::lowest()),
							static_cast<long long>(std::numeric_limits<T>::max())));
			}
			replaceValues(static_cast<TypedImage<T>&>(*mem), replacement, defaultValue.value());
		});
		output->get(i)->setDirtyMem();
	}
	return output;
}

}    // namespace Talvoren::ML
