#include "us/calibration/SweepCalibrationData.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Dense>

#include <algorithm>
#include <sstream>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* sweepCalibrationDataCategory = "SweepCalibrationData";
/// Squared relative precision of every test: 1e-12.
constexpr double precision2 = 1e-24;

std::string streamed(const Eigen::Matrix4d& m)
{
	std::ostringstream text;
	text << m;
	return text.str();
}

/// Why a block's "mat" is no 4x4 matrix, in the words a user mends it by.
std::string unreadableMatrixReason(const Properties& block)
{
	const std::optional<std::string> text = block.paramText("mat");
	if (!text)
		return "it has no \"mat\"";
	const std::vector<std::string_view> parts = PropertiesDetail::splitList(*text);
	if (parts.size() != 16)
		return "its \"mat\" holds " + std::to_string(parts.size()) + " values; a 4 x 4 matrix needs 16";
	for (const std::string_view part : parts)
		if (double v = 0.0; !PropertiesDetail::Converter<double>::fromText(part, v))
			return "its \"mat\" holds \"" + std::string(part) + "\", which is no number";
	return "its \"mat\" cannot be read";
}

std::string blockTitle(int index, const Properties& block)
{
	std::string title = "block " + std::to_string(index + 1) + " \"" + block.name() + "\"";
	if (const Properties* keyBlock = block.subProperties("ProbeTracker"))
		title += " (probe \"" + keyBlock->param<std::string>("probe", "") + "\")";
	return title;
}

/// What a calibration block holds besides its matrix and its key ("" when
/// nothing): writing the file back keeps only those, so the rest is named.
std::string keysNotKept(const Properties& block)
{
	std::vector<std::string> extra;
	for (const std::string& key : block.paramKeys())
		if (key != "mat")
			extra.push_back("\"" + key + "\"");
	for (const Properties* sub : block.subPropertiesList())
	{
		if (sub->name() != "ProbeTracker")
		{
			extra.push_back("the block \"" + sub->name() + "\"");
			continue;
		}
		for (const std::string& key : sub->paramKeys())
			if (key != "probe" && key != "trackerID" && key != "tracker")
				extra.push_back("\"ProbeTracker/" + key + "\"");
		for (const Properties* inner : sub->subPropertiesList())
			extra.push_back("the block \"ProbeTracker/" + inner->name() + "\"");
	}
	std::string text;
	for (const std::string& e : extra)
		text += (text.empty() ? "" : ", ") + e;
	return text;
}

}    // namespace

SweepCalibrationData::SweepCalibrationData() = default;

SweepCalibrationData::SweepCalibrationData(const SweepCalibrationData& other)
	: Configurable(other)
	, m_entries(other.m_entries)
	, m_unread(other.m_unread)
{
}

SweepCalibrationData::SweepCalibrationData(SweepCalibrationData&& other) noexcept
	: Configurable(other)
	, m_entries(std::move(other.m_entries))
	, m_unread(std::move(other.m_unread))
{
}

SweepCalibrationData& SweepCalibrationData::operator=(const SweepCalibrationData& other)
{
	Configurable::operator=(other);
	m_entries = other.m_entries;
	m_unread = other.m_unread;
	return *this;
}

SweepCalibrationData& SweepCalibrationData::operator=(SweepCalibrationData&& other) noexcept
{
	Configurable::operator=(other);
	m_entries = std::move(other.m_entries);
	m_unread = std::move(other.m_unread);
	return *this;
}

SweepCalibrationData::~SweepCalibrationData() = default;

SweepCalibrationData::Fault SweepCalibrationData::check(const Eigen::Matrix4d& m)
{
	// NaN slips through both tests below (every comparison with it is false),
	// and an infinite entry would only be caught in the 3x3 block.
	// A probe's sensor sits on the probe: the bound every calibration and
	// registration given as a setting is held to as well.
	if (!TrackingSequence::transformationProblem(m).empty())
		return Fault::NotATransformation;
	const Eigen::RowVector4d r = m.row(3);
	const Eigen::RowVector4d d = r - Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0);
	if (d.squaredNorm() > precision2 * std::min(r.squaredNorm(), 1.0))
		return Fault::NotATransformation;
	const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
	const Eigen::Matrix3d p = rotation.transpose() * rotation;
	if ((p - Eigen::Matrix3d::Identity()).squaredNorm() > precision2 * std::min(p.squaredNorm(), 3.0))
		return Fault::NotRigid;
	return Fault::None;
}

bool SweepCalibrationData::approximatelyEqual(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	return (a - b).squaredNorm() <= precision2 * std::min(a.squaredNorm(), b.squaredNorm());
}

bool SweepCalibrationData::checkAndAddMatrix(const Eigen::Matrix4d& m, const ProbeTrackerPair& key)
{
	switch (check(m))
	{
	case Fault::NotATransformation:
		TALVOREN_LOG(Log::Error, sweepCalibrationDataCategory) << "Calibration matrix for \"" << key.string() << "\" is not a valid transformation matrix:\n"
										   << streamed(m);
		return false;
	case Fault::NotRigid:
		TALVOREN_LOG(Log::Error, sweepCalibrationDataCategory) << "Calibration matrix for \"" << key.string() << "\" is not a valid rigid transformation:\n "
										   << streamed(m);
		return false;
	case Fault::None:
		break;
	}
	m_entries.insert_or_assign(key, m);
	return true;
}

bool SweepCalibrationData::addTipOfProbeCalibration(Eigen::Matrix4d matrix, const ProbeTrackerPair& key)
{
	if (!checkAndAddMatrix(matrix, key))
		return false;
	dataChanged.emitSignal();
	return true;
}

void SweepCalibrationData::append(const SweepCalibrationData& other)
{
	// Copy first: appending a database to itself must not walk a map that grows.
	const auto entries = other.m_entries;
	for (const auto& [key, matrix] : entries)
		m_entries.try_emplace(key, matrix);
	dataChanged.emitSignal();
}

void SweepCalibrationData::renameCalibrationData(const ProbeTrackerPair& oldKey, const ProbeTrackerPair& newKey)
{
	if (auto it = m_entries.find(oldKey); it != m_entries.end())
	{
		const Eigen::Matrix4d matrix = it->second;
		m_entries.erase(it);
		m_entries.insert_or_assign(newKey, matrix);
	}
	dataChanged.emitSignal();
}

void SweepCalibrationData::removeCalibrationData(const ProbeTrackerPair& key)
{
	m_entries.erase(key);
	dataChanged.emitSignal();
}

std::vector<ProbeTrackerPair> SweepCalibrationData::knownProbeTrackerPairs() const
{
	std::vector<ProbeTrackerPair> keys;
	keys.reserve(m_entries.size());
	for (const auto& entry : m_entries)
		keys.push_back(entry.first);
	return keys;
}

int SweepCalibrationData::calibrationDataCount(const ProbeTrackerPair& key) const
{
	return m_entries.count(key) ? 1 : 0;
}

std::optional<Eigen::Matrix4d> SweepCalibrationData::tipOfProbeCalibration(const ProbeTrackerPair& key) const
{
	if (auto it = m_entries.find(key); it != m_entries.end())
		return it->second;
	return std::nullopt;
}

void SweepCalibrationData::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	bool legacySeen = false;
	const std::vector<const Properties*> blocks = p->subPropertiesList();
	for (size_t i = 0; i < blocks.size(); ++i)
	{
		const Properties* block = blocks[i];
		if (!block->name().starts_with("Calibration"))
			continue;
		// A block left empty is none: a printed configuration offers it so,
		// to be filled in.
		if (!block->holdsValues())
			continue;
		Eigen::Matrix4d matrix;
		if (!block->param("mat", matrix))
		{
			// Said, not dropped in silence: a typo in one number would
			// otherwise end as "no calibration for this probe" much later.
			noteUnreadBlock(blockTitle(static_cast<int>(i), *block) + " was skipped: " + unreadableMatrixReason(*block));
			continue;
		}
		const Properties* keyBlock = block->subProperties("ProbeTracker");
		if (!keyBlock)
		{
			legacySeen = true;
			continue;
		}
		ProbeTrackerPair key;
		key.configure(keyBlock);
		if (checkAndAddMatrix(matrix, key))
		{
			TALVOREN_LOG(Log::Diagnostic, sweepCalibrationDataCategory) << "Configured " << key.string() << " calibration\n" << streamed(matrix);
			// The calibration serves, but rewriting the file would drop what
			// else the block holds: named like an unread block, so that an
			// export or the editor's Save leaves the file as it is.
			if (const std::string extra = keysNotKept(*block); !extra.empty())
				noteUnreadBlock(blockTitle(static_cast<int>(i), *block) + " holds " + extra +
				                ", which writing the file would not keep");
		}
		else
		{
			TALVOREN_LOG(Log::Error, sweepCalibrationDataCategory) << "Could not configure " << key.string() << " calibration\n" << streamed(matrix);
			noteUnreadBlock(blockTitle(static_cast<int>(i), *block) + " was skipped: " +
			                (check(matrix) == Fault::NotRigid ? "its matrix is not a rigid transformation"
			                                                  : "its matrix is no transformation (a value not finite or beyond a "
			                                                    "kilometre, or a last row other than 0 0 0 1)"));
		}
	}
	if (legacySeen)
		Log::log(Log::Warning, sweepCalibrationDataCategory,
			"Configuration contains legacy calibrations without probe-tracker pair, which are no longer supported. Please update the configuration!");
	dataChanged.emitSignal();
}

void SweepCalibrationData::noteUnreadBlock(std::string description)
{
	// A notice, not a refused setting: the blocks that can be read still
	// serve, and a run that needs a skipped one says so when it looks it up.
	SettingRefusals::notice(sweepCalibrationDataCategory, description);
	m_unread.push_back(std::move(description));
}

void SweepCalibrationData::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	for (const auto& [key, matrix] : m_entries)
	{
		Properties* block = p->addSubProperties("Calibration");
		block->setParam("mat", matrix);
		key.configuration(block->addSubProperties("ProbeTracker"));
	}
}

bool SweepCalibrationData::operator==(const SweepCalibrationData& other) const
{
	return std::equal(m_entries.begin(), m_entries.end(), other.m_entries.begin(), other.m_entries.end(),
		[](const auto& a, const auto& b) { return a.first == b.first && approximatelyEqual(a.second, b.second); });
}

}    // namespace Talvoren::US
