/*
 * Keeps acoustic constants per label value, in step with the labels of a label map and with
 * property blocks. New labels get their first constants by matching their name against the
 * built-in media, and blocks from a file or from settings then overwrite single values. Reading
 * works on a copy of the map that replaces the original only if it differs, so listeners get one
 * signal for a whole read and none for a read without effect.
 */
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/AcousticParametersDataComponent.h"

#include "sdk/core/Log.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/StringUtils.h"
#include "sdk/lib/LabelDataComponent.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Talvoren::US {

namespace {


/// Said with the block's path ("Label_3/ultrasoundMedium"), so that a user
/// who typed it finds it; the entry keeps its value.
void refuseEntry(const Properties& block, const std::string& key, std::string reason)
{
	SettingRefusals::refuse("AcousticParametersDataComponent", block.name() + "/" + key, block.paramText(key).value_or(""), std::move(reason));
}

// A constant must be a finite, non-negative number a float holds; anything
// else would poison the simulation, so the entry keeps its value.
void readConstant(const Properties& block, const char* key, float& target)
{
	if (!block.hasParam(key))
		return;
	double value = 0.0;
	// The order of the checks matters. NaN compares false with both bounds, so without the earlier
	// finite test it would reach the assignment. The upper bound is compared in double, before
	// narrowing, because a value such as 1e39 is finite as a double but does not fit a float.
	if (!block.param(key, value))
		refuseEntry(block, key, "it is not a number");
	else if (!std::isfinite(value))
		refuseEntry(block, key, "it is not a finite number");
	else if (value < 0.0)
		refuseEntry(block, key, "it must be 0 or more");
	else if (value > double(std::numeric_limits<float>::max()))
		refuseEntry(block, key, fmt::format("it is out of range: it must be at most {:g}", double(std::numeric_limits<float>::max())));
	else
		target = static_cast<float>(value);
}

/// With `knownMediaOnly` (a user's settings) a medium the simulation has no
/// constants for is refused; a file keeps whatever number it carries.
void readEntry(const Properties& block, AcousticTissueParameters& entry, bool knownMediaOnly)
{
	// A missing key leaves the medium as it is. Medium has a fixed 32-bit underlying type, so an
	// unknown number from a file, say 40, survives the cast and is written out again by
	// configuration().
	if (block.hasParam("ultrasoundMedium"))
	{
		int medium = 0;
		if (!block.param("ultrasoundMedium", medium))
			refuseEntry(block, "ultrasoundMedium", "it is not a whole number");
		else if (knownMediaOnly && (medium < 0 || medium > lastMedium))
			refuseEntry(block, "ultrasoundMedium", fmt::format("it must be between 0 (undefined) and {} (air)", int(lastMedium)));
		else
			entry.medium = static_cast<Medium>(medium);
	}
	// The constants come from their own keys, not from the medium just read: a block holding only
	// ultrasoundMedium = 11 changes the medium and leaves speed, impedance and attenuation
	// untouched.
	readConstant(block, "SoundSpeed_m_s", entry.speedOfSound);
	readConstant(block, "AcousticImpedance_g_cm2s", entry.impedance);
	readConstant(block, "AttenuationCoeff_dB_MHzcm", entry.attenuation);
}

}    // namespace

AcousticParametersDataComponent::AcousticParametersDataComponent(const LabelDataComponent& labels)
{
	updateLabels(labels);
}

AcousticParametersDataComponent& AcousticParametersDataComponent::operator=(const AcousticParametersDataComponent& other)
{
	// Comparing first keeps an assignment of equal values from signalling.
	if (this != &other && m_parameters != other.m_parameters)
	{
		m_parameters = other.m_parameters;
		notifyChanged();
	}
	return *this;
}

// Goes through operator=, so it signals only when the maps differ, yet returns true for equal ones
// as well.
bool AcousticParametersDataComponent::assign(const DataComponentBase& other)
{
	const auto* same = dynamic_cast<const AcousticParametersDataComponent*>(&other);
	if (!same)
		return false;
	*this = *same;
	return true;
}

std::string AcousticParametersDataComponent::blockName(int label)
{
	return LabelDataComponent::blockName(label);
}

std::optional<AcousticTissueParameters> AcousticParametersDataComponent::acousticParameters(int label) const
{
	auto it = m_parameters.find(label);
	if (it == m_parameters.end())
		return std::nullopt;
	return it->second;
}

void AcousticParametersDataComponent::setAcousticParameters(int label, AcousticTissueParameters parameters)
{
	// A newly created label signals even if the given parameters equal a default entry, because
	// the map itself has grown; an existing label signals only when its values change.
	auto [it, created] = m_parameters.try_emplace(label);
	if (!created && it->second == parameters)
		return;
	it->second = std::move(parameters);
	notifyChanged();
}

// Replaces the whole map, so labels missing from the argument lose their entries.
void AcousticParametersDataComponent::setAcousticParameters(std::map<int, AcousticTissueParameters> parameters)
{
	if (parameters == m_parameters)
		return;
	m_parameters = std::move(parameters);
	notifyChanged();
}

void AcousticParametersDataComponent::updateLabels(const LabelDataComponent& labels)
{
	const auto current = labels.labels();
	std::erase_if(m_parameters, [&](const auto& entry) { return current.find(entry.first) == current.end(); });
	for (const auto& [value, config] : current)
	{
		if (auto it = m_parameters.find(value); it != m_parameters.end())
		{
			// Only the name follows the label map. A label renamed from "Liver" to "Bone" keeps
			// its liver constants, and so do values edited by hand.
			it->second.name = config.name;
			continue;
		}
		const std::string wanted = String::toLowerCopy(config.name);
		// Starts as the undefined medium, whose speed is 0, and is replaced when a built-in name
		// matches regardless of case: "liver" finds medium 11.
		AcousticTissueParameters proposal(static_cast<Medium>(0));
		for (int medium = lastMedium; medium >= 0; --medium)
		{
			AcousticTissueParameters candidate(static_cast<Medium>(medium));
			if (String::toLowerCopy(candidate.name) == wanted)
			{
				proposal = std::move(candidate);
				break;
			}
		}
		// A speed of 0 marks a proposal that is still undefined, either because no name matched or
		// because the label is itself called "Undefined Medium". Such labels get the Background
		// constants, since a zero speed is no usable starting value.
		if (proposal.speedOfSound == 0.0f)
			proposal = AcousticTissueParameters(Background);
		// Restores the label's own spelling, which the built-in name would otherwise replace.
		proposal.name = config.name;
		m_parameters.emplace(value, std::move(proposal));
	}
}

void AcousticParametersDataComponent::configure(const Properties* properties)
{
	// Emptiness is judged before reading, so only the first successful read into an empty
	// component creates labels; a later one updates the labels already there.
	readBlocks(properties, m_parameters.empty(), false);
}

void AcousticParametersDataComponent::configureEntries(const Properties* properties)
{
	readBlocks(properties, false, true);
}

void AcousticParametersDataComponent::readBlocks(const Properties* properties, bool takeNewLabels, bool knownMediaOnly)
{
	if (!properties)
		return;
	// Refused values are simply not written to the copy, so one bad entry does not stop the rest
	// of the block from being taken.
	auto updated = m_parameters;
	if (takeNewLabels)
	{
		// Components come back from files empty: every stored label is taken
		// (without its name, which the next updateLabels brings back).
		for (const Properties* block : properties->subPropertiesList())
		{
			// Blocks whose name does not yield a label value are passed over.
			const auto label = LabelDataComponent::valueOfBlockName(block->name());
			if (!label)
				continue;
			// The index operator creates the entry, so a stored label without readable values
			// still exists, with medium 0 and zero constants.
			readEntry(*block, updated[*label], knownMediaOnly);
		}
	}
	else
	{
		// Walks the component's own labels and looks up their blocks, so blocks of other labels
		// are ignored and labels without a block keep their values.
		for (auto& [label, entry] : updated)
			if (const Properties* block = properties->subProperties(blockName(label)))
				readEntry(*block, entry, knownMediaOnly);
	}
	if (updated == m_parameters)
		return;
	m_parameters = std::move(updated);
	notifyChanged();
}

void AcousticParametersDataComponent::configuration(Properties* properties) const
{
	// An empty component writes no blocks at all.
	if (!properties || m_parameters.empty())
		return;
	std::vector<std::string> names;
	std::vector<std::string> keys;
	// Names and keys are built in the same loop because they are matched by position: "Liver"
	// belongs to key 11. Starting at 0 makes "Undefined Medium" a choice too.
	for (int medium = 0; medium <= lastMedium; ++medium)
	{
		names.push_back(AcousticTissueParameters(static_cast<Medium>(medium)).name);
		keys.push_back(std::to_string(medium));
	}
	const std::string nameList = String::join(names, ", ");
	const std::string keyList = String::join(keys, ",");
	for (const auto& [label, entry] : m_parameters)
	{
		Properties* block = properties->addSubProperties(blockName(label));
		block->setParam("ultrasoundMedium", static_cast<int>(entry.medium), 0);
		block->setParamType("ultrasoundMedium", static_cast<int>(PropertiesDetail::ParamType::Enumeration));
		block->setParamAttributes("ultrasoundMedium", Properties::Attributes{{"label", "Ultrasound Medium"}, {"values", nameList}, {"keys", keyList}});
		block->setParam("SoundSpeed_m_s", entry.speedOfSound);
		block->setParamAttributes("SoundSpeed_m_s", Properties::Attributes{{"label", "Speed of Sound [m/s]"}});
		block->setParam("AcousticImpedance_g_cm2s", entry.impedance);
		block->setParamAttributes("AcousticImpedance_g_cm2s", Properties::Attributes{{"label", "Acoustic Impedance [g/(cm^2 s)]"}});
		block->setParam("AttenuationCoeff_dB_MHzcm", entry.attenuation);
		block->setParamAttributes("AttenuationCoeff_dB_MHzcm", Properties::Attributes{{"label", "Attenuation Coefficient [dB/(MHz cm)]"}});
	}
}

}    // namespace Talvoren::US
