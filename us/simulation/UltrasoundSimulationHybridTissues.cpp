// The hybrid simulation's tissues: the label map's names matched to tissue
// types and the map turned into them, and each tissue's acoustic constants
// as settings hold them.
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren::US {

namespace {

// Turns a label map into a map of tissue types and keeps the table of acoustic constants for each
// type. labelToTissueTable matches label names to media by keyword, and changeLabelMapToTissues
// applies the resulting table to a deep copy, which then takes the place of m_labelMap. The
// constants live in m_tissues: reinitTissues fills it with defaults, configureTissues and
// setTissueProperties change or add entries, and configurationTissues writes them in the form
// configureTissues reads.
const char* const ultrasoundSimulationHybridTissuesCategory = "UltrasoundSimulationHybrid";

// The order is shared with the values arrays of configurationTissues and configureTissues: the
// first three go to the acoustic part, the last three to the simulation part. Reordering one
// without the others would swap constants.
const char* const tissueKeys[] = {"SoundSpeed_m_s", "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm",
                                  "Speckle_m0",     "Speckle_m1",               "Speckle_s0"};

struct KeywordGroup
{
	std::vector<const char*> keywords;
	Medium medium;
};
// Order decides, because the first group with a keyword found anywhere in the name wins. "Liver
// vessel" becomes Vessel, not Liver, and "fat tissue" becomes Fat because the general word
// "tissue" is in the last group.
const KeywordGroup keywordGroups[] = {
    {{"vessel", "aorta", "vena", "vascu", "vein", "atrium", "atrial", "ventricle", "vena cava", "artery"}, Vessel},
    {{"liver"}, Liver},
    {{"kidney"}, Kidney},
    {{"bone", "rib", "spine"}, Bone},
    {{"background"}, Background},
    {{"myocardium"}, Muscle},
    {{"fat"}, Fat},
    {{"tissue", "esophagus"}, SoftTissue},
};

std::string trimmedLower(const std::string& text)
{
	const char* blanks = " \t\f\v\r\n";
	const size_t first = text.find_first_not_of(blanks);
	if (first == std::string::npos)
		return {};
	const size_t last = text.find_last_not_of(blanks);
	std::string out = text.substr(first, last - first + 1);
	// The lambda takes unsigned char because std::tolower is undefined for negative values, which
	// a plain char can hold for bytes above 127.
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return out;
}

// The medium number at the start of a tissue block's name, as the standard
// string-to-int conversion reads it; none when there is no number or it lies
// outside the 32-bit range.
std::optional<int> leadingMedium(const std::string& text)
{
	const char* begin = text.c_str();
	char* end = nullptr;
	// strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
	// otherwise reject a good number. "11" and "11abc" both give 11; "Liver" leaves end at begin
	// and gives none.
	errno = 0;
	const long long value = std::strtoll(begin, &end, 10);
	if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
		return std::nullopt;
	return static_cast<int>(value);
}

}    // namespace

// Builds a lookup with an entry for each possible byte, so it can be indexed by any pixel without
// a range check. Values with no label, or whose label matches no keyword, stay Background. A label
// 3 named " Left Kidney " is trimmed and lowered, matches "kidney" and sets table[3] to Kidney.
std::array<std::uint8_t, 256> labelToTissueTable(const std::map<int, std::string>& labelNames,
                                                 const std::map<Medium, SimulationMedium>& tissues)
{
	std::array<std::uint8_t, 256> table;
	table.fill(static_cast<std::uint8_t>(Background));
	for (const auto& [value, name] : labelNames)
	{
		if (value < 0 || value > 255)
		{
			Log::logf(Log::Warning, "", "Label value {} of \"{}\" lies outside 0 to 255 and is skipped", value, name);
			continue;
		}
		const std::string lower = trimmedLower(name);
		const KeywordGroup* match = nullptr;
		for (const KeywordGroup& group : keywordGroups)
		{
			if (std::any_of(group.keywords.begin(), group.keywords.end(),
			                [&](const char* keyword) { return lower.find(keyword) != std::string::npos; }))
			{
				match = &group;
				break;
			}
		}
		if (!match)
		{
			// Numbered names such as "Label 5" get no warning; they still map to Background.
			if (lower.find("label ") == std::string::npos)
				Log::log(Log::Warning, "", "No tissue match for label " + name + ", simulation might not work correctly");
			continue;
		}
		// The tissue table only supplies the name for the log. A medium absent from it is logged
		// with an empty name and mapped all the same.
		const auto tissue = tissues.find(match->medium);
		const std::string tissueName = tissue != tissues.end() ? tissue->second.acoustic.name : std::string();
		Log::logf(Log::Info, "", "Using label \"{}\" (pixel value {}) as tissue type \"{}\" (pixel value {})", name, value, tissueName,
		          static_cast<int>(match->medium));
		table[static_cast<size_t>(value)] = static_cast<std::uint8_t>(match->medium);
	}
	return table;
}

// Returns true when the map can be used as tissues, either because it was converted earlier or
// because each pixel of the image at -1 is already a known medium; the latter case makes no copy.
// The early return on m_tissueVolume also prevents a second pass, which would look up media as if
// they were labels.
bool UltrasoundSimulationHybrid::changeLabelMapToTissues()
{
	if (m_tissueVolume)
		return true;
	MemImage* image = m_labelMap->mem(-1);
	if (!image || image->descriptor().pixelType() != UByte)
		return false;
	const auto* values = static_cast<const std::uint8_t*>(image->data());
	const uint64_t count = image->descriptor().numberOfValues();
	std::array<bool, 256> isMedium{};
	for (const auto& entry : m_tissues)
		if (entry.first >= 0 && entry.first <= 255)
			isMedium[static_cast<size_t>(entry.first)] = true;
	uint64_t first = 0;
	while (first < count && isMedium[values[first]])
		++first;
	if (first == count)
		return true;

	const auto* component = m_labelMap->components().get<LabelDataComponent>();
	if (!component)
	{
		Log::log(Log::Error, "", "Label map is missing LabelDataComponent, aborting");
		return false;
	}
	std::map<int, std::string> names;
	for (const auto& [value, config] : component->labels())
		names[value] = config.name;
	const std::array<std::uint8_t, 256> table = labelToTissueTable(names, m_tissues);

	// A deep copy, because the pixels are overwritten below and the label map that was handed in
	// must keep its labels.
	m_tissueVolume = m_labelMap->clone(SharedImageSet::CloneDeep);
	// Connected while m_labelMap still points to the original, so the copy follows the original
	// when it is moved. After the reassignment below, the copy would be listening to itself.
	m_poseConnection = m_labelMap->matrixChanged.connect(this, [this](Data* source) {
		if (m_tissueVolume && source)
			m_tissueVolume->setMatrixToWorld(source->matrixToWorld());
	});
	m_labelMap = m_tissueVolume.get();

	// Every image of the copy is converted: the tracer, the gradient and the
	// frame formation may each look at another frame of a set.
	for (int i = 0; i < m_tissueVolume->size(); ++i)
	{
		MemImage* copy = m_tissueVolume->mem(i);
		if (!copy || copy->descriptor().pixelType() != UByte)
			continue;
		auto* out = static_cast<std::uint8_t*>(copy->data());
		const auto n = static_cast<std::int64_t>(copy->descriptor().numberOfValues());
#pragma omp parallel for schedule(static)
		// Each iteration reads and writes only its own pixel and the table is not changed, so the
		// threads need no locking.
		for (std::int64_t k = 0; k < n; ++k)
			out[k] = table[out[k]];
		// The pixels were written through a raw pointer, so the image has to be told that its
		// memory changed before it is synchronised.
		m_tissueVolume->get(i)->setDirtyMem();
		m_tissueVolume->get(i)->sync();
	}
	return true;
}

// Each block is named by number and name, such as "11_Liver". configureTissues splits at the first
// underscore, so a name that itself contains underscores survives the round trip.
void UltrasoundSimulationHybrid::configurationTissues(Properties* p) const
{
	if (!p)
		return;
	for (const auto& [medium, entry] : m_tissues)
	{
		Properties* block = p->addSubProperties(std::to_string(static_cast<int>(entry.acoustic.medium)) + "_" + entry.acoustic.name);
		const float values[6] = {entry.acoustic.speedOfSound, entry.acoustic.impedance, entry.acoustic.attenuation,
		                         entry.simulation.m0,         entry.simulation.m1,        entry.simulation.s0};
		for (size_t i = 0; i < 6; ++i)
			block->setParam(tissueKeys[i], values[i]);
	}
}

// Works on top of the present table: tissues without a block keep their constants, and a new
// number adds an entry. A block is taken whole or not at all, since the entry is stored only after
// all six values were read. If two blocks carry the same number, the later one wins.
void UltrasoundSimulationHybrid::configureTissues(const Properties* p)
{
	if (!p)
		return;
	for (const Properties* block : p->subPropertiesList())
	{
		const std::string& blockName = block->name();
		const size_t underscore = blockName.find('_');
		const std::string number = underscore == std::string::npos ? blockName : blockName.substr(0, underscore);
		const std::string name = underscore == std::string::npos ? blockName : blockName.substr(underscore + 1);
		const std::optional<int> medium = leadingMedium(number);
		if (!medium)
		{
			Log::log(Log::Warning, "", "Ultrasound simulation skips the tissue block " + blockName + ": its name does not start with a medium number.");
			continue;
		}
		// Each key named where it fails, with its block: "AcousticParameters/11_Liver/Speckle_s0".
		float values[6] = {};
		std::vector<std::string> missing;
		bool refused = false;
		// Missing keys are collected so that one message can name them all, while the first bad
		// value ends the loop and discards the block.
		for (size_t i = 0; i < 6 && !refused; ++i)
		{
			const std::string path = "AcousticParameters/" + blockName + "/" + tissueKeys[i];
			// Read as double so that the range can be checked before narrowing: 1e39 is still
			// finite here and is refused, whereas a float could not hold it.
			double value = 0.0;
			std::string why;
			if (!block->hasParamValue(tissueKeys[i]))
				missing.push_back(tissueKeys[i]);
			else if (!block->param(tissueKeys[i], value))
				why = "it is not a number";
			else if (!std::isfinite(value) || value < 0.0 || value > double(std::numeric_limits<float>::max()))
				why = "a tissue's constant must be a finite number of at least 0 (at most 3.4e+38)";
			else
				values[i] = static_cast<float>(value);
			if (!why.empty())
			{
				SettingRefusals::refuse(ultrasoundSimulationHybridTissuesCategory, path, block->paramText(tissueKeys[i]).value_or(""), why + "; the tissue block is skipped",
					SettingRefusals::AnyData);
				refused = true;
			}
		}
		if (refused)
			continue;
		if (!missing.empty())
		{
			Log::logf(Log::Error, "",
				"Ultrasound simulation could not load tissue acoustic properties. Some properties are missing in {}: {} (a tissue block gives all "
				"of SoundSpeed_m_s, AcousticImpedance_g_cm2s, AttenuationCoeff_dB_MHzcm, Speckle_m0, Speckle_m1 and Speckle_s0).",
				blockName, fmt::join(missing, ", "));
			continue;
		}
		SimulationMedium entry;
		entry.acoustic = AcousticTissueParameters(static_cast<Medium>(*medium), name, values[0], values[1], values[2]);
		entry.simulation = SimulationParameters(values[3], values[4], values[5]);
		m_tissues[static_cast<Medium>(*medium)] = entry;
	}
}

// Clearing first also drops tissues that were added by settings or by setTissueProperties. The
// range includes lastMedium.
void UltrasoundSimulationHybrid::reinitTissues()
{
	m_tissues.clear();
	for (int m = firstMedium; m <= lastMedium; ++m)
	{
		const auto medium = static_cast<Medium>(m);
		m_tissues[medium] = SimulationMedium{AcousticTissueParameters(medium), SimulationParameters(medium)};
	}
}

// The pointer leads into m_tissues. Adding other media leaves it valid, as std::map does not move
// its nodes, but reinitTissues invalidates it. Null means the medium has no entry.
const SimulationMedium* UltrasoundSimulationHybrid::tissueProperties(Medium m) const
{
	const auto it = m_tissues.find(m);
	return it == m_tissues.end() ? nullptr : &it->second;
}

// An existing tissue keeps its name and has only its constants replaced; a new one is stored with
// an empty name. Both cases end in removeData.
void UltrasoundSimulationHybrid::setTissueProperties(Medium m, float speedOfSound, float impedance, float attenuation, float m0, float m1,
                                                     float s0)
{
	auto it = m_tissues.find(m);
	if (it != m_tissues.end())
	{
		it->second.acoustic.speedOfSound = speedOfSound;
		it->second.acoustic.impedance = impedance;
		it->second.acoustic.attenuation = attenuation;
		it->second.simulation = SimulationParameters(m0, m1, s0);
	}
	else
	{
		m_tissues[m] = SimulationMedium{AcousticTissueParameters(m, "", speedOfSound, impedance, attenuation), SimulationParameters(m0, m1, s0)};
		Log::log(Log::Info, "", "Ultrasound Simulation: new tissue type is added to the list!");
	}
	removeData();
}

}    // namespace Talvoren::US
