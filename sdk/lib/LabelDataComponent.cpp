/*
 * Keeps a map from label value to name and colour, and reads and writes it as one property block
 * per label. Block names are built and parsed by a matching pair of functions, so a value written
 * by configuration is found again by configure. The methods that change the map signal only on a
 * real change, and a static object registers the component type during static initialization.
 */
#include "sdk/lib/LabelDataComponent.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataComponentFactory.h"

#include <charconv>
#include <cmath>

namespace Talvoren {

namespace {

const std::string labelPrefix = "Label_";

std::optional<int> parseLabelValue(const std::string& blockName)
{
	if (blockName.rfind(labelPrefix, 0) != 0)
		return std::nullopt;
	const char* first = blockName.data() + labelPrefix.size();
	const char* last = blockName.data() + blockName.size();
	int value = 0;
	// Takes an optional minus sign and digits, and the number must reach the end of the text:
	// "Label_-3" gives -3, while "Label_3x" leaves an x over and "Label_99999999999" overflows an
	// int, so both give none.
	auto [end, error] = std::from_chars(first, last, value);
	if (error != std::errc() || end != last || first == last)
		return std::nullopt;
	return value;
}

// Label maps read from files keep their names as soon as the library is loaded.
struct LabelDataComponentRegistrar
{
	LabelDataComponentRegistrar() { DataComponentFactory::get().registerComponent<LabelDataComponent>(); }
};

const LabelDataComponentRegistrar labelDataComponentRegistrar;

}    // namespace

std::string LabelDataComponent::blockName(int value)
{
	return labelPrefix + std::to_string(value);
}

std::optional<int> LabelDataComponent::valueOfBlockName(const std::string& blockName)
{
	return parseLabelValue(blockName);
}

LabelDataComponent& LabelDataComponent::operator=(const LabelDataComponent& other)
{
	if (this != &other && m_labels != other.m_labels)
	{
		m_labels = other.m_labels;
		notifyChanged();
	}
	return *this;
}

std::optional<LabelDataComponent::LabelConfig> LabelDataComponent::label(int value) const
{
	auto it = m_labels.find(value);
	if (it == m_labels.end())
		return std::nullopt;
	return it->second;
}

void LabelDataComponent::setLabel(int value, LabelConfig config)
{
	auto it = m_labels.find(value);
	if (it != m_labels.end() && it->second == config)
		return;
	m_labels[value] = std::move(config);
	notifyChanged();
}

bool LabelDataComponent::removeLabel(int value)
{
	if (m_labels.erase(value) == 0)
		return false;
	notifyChanged();
	return true;
}

void LabelDataComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Works on a copy so that many blocks lead to one signal at most, sent after the new labels
	// are in place.
	auto labels = m_labels;
	for (const Properties* block : properties->subPropertiesList())
	{
		const auto value = valueOfBlockName(block->name());
		if (!value)
		{
			Log::logf(Log::Warning, "LabelDataComponent", "The block '{}' names no label value; it was skipped.", block->name());
			continue;
		}
		// Continues from the existing entry, or from a new one with an empty name and white.
		LabelConfig& config = labels[*value];
		block->param("name", config.name);
		Eigen::Vector4d color;
		if (block->param("color", color))
		{
			// NaN never equals itself, so a NaN colour in the map would make later comparisons
			// report a change each time.
			if (color.allFinite())
				config.color = color;
			else
				Log::logf(Log::Warning, "LabelDataComponent", "The colour of '{}' is not finite; it was not taken.", block->name());
		}
	}
	if (labels != m_labels)
	{
		m_labels = std::move(labels);
		notifyChanged();
	}
}

void LabelDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const auto& [value, config] : m_labels)
	{
		Properties* block = properties->addSubProperties(blockName(value));
		block->setParam("name", config.name);
		block->setParam("color", config.color);
	}
}

}    // namespace Talvoren
