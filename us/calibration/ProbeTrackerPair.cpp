/*
 * Builds the two-part key of a probe calibration, carries it through settings, text and Qt
 * variants, and gives the order in which a std::map keeps such keys. The constructors pass the
 * tracker through TrackerID, whereas configure and fromString store its text as read.
 */
#include "us/calibration/ProbeTrackerPair.h"

#include "us/calibration/ProbeTrackerPairMetaType.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackerID.h"

#include <QVariant>

#include <utility>

namespace Talvoren::US {

ProbeTrackerPair::ProbeTrackerPair(std::string probe, const std::string& tracker)
	: probe(std::move(probe))
	, trackerID(TrackerID(tracker).ID())
{
}

ProbeTrackerPair::ProbeTrackerPair(std::string probe, const TrackerID& tracker)
	: probe(std::move(probe))
	, trackerID(tracker.ID())
{
}

void ProbeTrackerPair::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	p->param("probe", probe);
	// The older name is tried first and ends the read, so "trackerID" is ignored when both are
	// present; configuration writes only "trackerID".
	if (p->param("tracker", trackerID))
	{
		Log::log(Log::Info, "", "Found deprecated \"tracker\" in ProbeTrackerPair configuration");
		return;
	}
	if (!p->param("trackerID", trackerID))
		Log::log(Log::Error, "", "Could not configure trackerID");
}

void ProbeTrackerPair::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	p->setParam("probe", probe);
	p->setParam("trackerID", trackerID);
}

std::string ProbeTrackerPair::string() const
{
	if (probe.empty())
		return {};
	if (trackerID.empty())
		return probe;
	return probe + "-" + trackerID;
}

ProbeTrackerPair ProbeTrackerPair::fromString(const std::string& text)
{
	ProbeTrackerPair key;
	// "P-a-b" gives probe "P" and id "a-b"; "P" alone leaves the id empty.
	const size_t dash = text.find('-');
	if (dash == std::string::npos)
	{
		key.probe = text;
		return key;
	}
	key.probe = text.substr(0, dash);
	key.trackerID = text.substr(dash + 1);
	return key;
}

bool ProbeTrackerPair::operator<(const ProbeTrackerPair& other) const
{
	// std::string compares through char_traits<char>, which orders bytes as
	// unsigned values, whatever the signedness of char.
	if (const int c = probe.compare(other.probe); c != 0)
		return c < 0;
	// Reached only for equal probes; ids compare as text, so "10" sorts before "2".
	return trackerID.compare(other.trackerID) < 0;
}

int ProbeTrackerPair::metaTypeId()
{
	static const int id = qRegisterMetaType<ProbeTrackerPair>("Talvoren::US::ProbeTrackerPair");
	return id;
}

ProbeTrackerPair ProbeTrackerPair::fromVariant(const QVariant& variant)
{
	const int id = metaTypeId();
	if (variant.userType() == id)
		return variant.value<ProbeTrackerPair>();
	// convert works in place, hence the copy. A failure gives the empty key, which also names the
	// default calibration, so a caller that must tell them apart checks the variant first.
	QVariant converted = variant;
	if (converted.convert(id))
		return converted.value<ProbeTrackerPair>();
	return {};
}

}    // namespace Talvoren::US
