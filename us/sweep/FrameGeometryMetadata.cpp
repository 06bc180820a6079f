/*
 * Holds the one frame geometry of an image set, reads and writes it as properties, and merges
 * settings blocks into an existing one. Reading runs from the property tree through createKind and
 * the geometry's own configure to isReadable; a refused description ends in a log line and no
 * geometry. Amending starts from the base geometry instead, then adds stricter rules for the fan
 * and its image descriptor. kBlockNames ties writing to reading, so a new kind needs an entry
 * there as well as a branch in createKind, blockName and isReadable. Setting a geometry signals
 * through the debouncer, while assignment and configure emit geometryAssigned directly.
 */
#include "us/sweep/FrameGeometryMetadata.h"

#include "sdk/core/AcceptedSettings.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/GeometryMath.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {

constexpr const char* kFrameGeometryMetadataCategory = "FrameGeometryMetadata";

// The reason is spliced into a sentence and closed with a full stop, so pass a fragment that
// starts in lower case and has no end mark.
void refuse(const std::string& reason)
{
	Log::log(Log::Warning, kFrameGeometryMetadataCategory, "Cannot read the frame geometry: " + reason + ".");
}

bool allFinite(std::initializer_list<double> values)
{
	for (double v : values)
		if (!std::isfinite(v))
			return false;
	return true;
}

bool allNonNegative(std::initializer_list<double> values)
{
	// The negated comparison also rejects NaN, which v < 0.0 would let through.
	for (double v : values)
		if (!(v >= 0.0))
			return false;
	return true;
}

/// A geometry read from outside must have its enumerations in range and finite,
/// non-negative lengths; anything else would only surface later as a fan that
/// divides by zero or covers nothing.
bool isReadable(const FrameGeometry& g, std::string& reason)
{
	// The enumerations are compared as integers because a cast from a stored number can yield a
	// value that no enumerator has.
	const int cs = static_cast<int>(g.coordinateSystem());
	const int indicator = static_cast<int>(g.indicatorPos());
	if (cs != 0 && cs != 1)
	{
		reason = "coordinateSystem " + std::to_string(cs) + " is neither 0 (pixel) nor 1 (image)";
		return false;
	}
	if (indicator != 0 && indicator != 1)
	{
		reason = "indicatorPosition " + std::to_string(indicator) + " is neither 0 nor 1";
		return false;
	}
	// The offset is a position, so it has to be finite but may be negative. The same holds for the
	// angles below: a steering angle of -10 degrees passes.
	bool finite = g.offset().allFinite();
	bool nonNegative = true;
	if (const auto* k = g.asLinear())
	{
		finite = finite && allFinite({k->width(), k->depth(), k->steeringAngle()});
		nonNegative = allNonNegative({k->width(), k->depth()});
	}
	else if (const auto* k = g.asConvex())
	{
		finite = finite && allFinite({k->shortRadius(), k->longRadius(), k->openingAngle()});
		nonNegative = allNonNegative({k->shortRadius(), k->longRadius()});
	}
	else if (const auto* k = g.asConvexSteered())
	{
		finite = finite && allFinite({k->shortRadius(), k->longRadius(), k->openingAngle(), k->steeringAngle()});
		nonNegative = allNonNegative({k->shortRadius(), k->longRadius()});
	}
	else if (const auto* k = g.asSector())
	{
		finite = finite && allFinite({k->shortRadius(), k->longRadius(), k->openingAngle(), k->bottomCurvature()});
		nonNegative = allNonNegative({k->shortRadius(), k->longRadius()});
	}
	else if (const auto* k = g.asCircular())
	{
		finite = finite && allFinite({k->shortRadius(), k->longRadius()});
		nonNegative = allNonNegative({k->shortRadius(), k->longRadius()});
	}
	// Finiteness is reported first because NaN fails both tests, and "a length is negative" would
	// mislead for it.
	if (!finite)
		reason = "a value is not a finite number";
	else if (!nonNegative)
		reason = "a length is negative";
	return finite && nonNegative;
}

/// Keys given for a fan must leave one: it opens less than half a turn, and
/// its bottom arc lies below its top arc; otherwise it covers nothing, or
/// folds back over the apex. (Stored blocks may hold a partial fan, which
/// the sweep's own values complete: they are not judged by this.)
bool isFan(const FrameGeometry& g, std::string& reason)
{
	// Linear and circular geometries have no opening angle to judge and pass through the final
	// else.
	double opening = 0.0, shortRadius = 0.0, longRadius = 0.0;
	if (const auto* k = g.asConvex())
		opening = k->openingAngle(), shortRadius = k->shortRadius(), longRadius = k->longRadius();
	else if (const auto* k = g.asConvexSteered())
		opening = k->openingAngle(), shortRadius = k->shortRadius(), longRadius = k->longRadius();
	else if (const auto* k = g.asSector())
		opening = k->openingAngle(), shortRadius = k->shortRadius(), longRadius = k->longRadius();
	else
		return true;
	if (std::abs(opening) > 180.0)
		reason = fmt::format("openingAngle {:g} is more than 180 degrees", opening);
	else if (longRadius < shortRadius)
		reason = fmt::format("longRadius {:g} is below shortRadius {:g}", longRadius, shortRadius);
	else
		return true;
	return false;
}

// The fallback doubles as the output variable, so a missing key has to leave it untouched. Its
// type also selects how the key is read: 0.0 asks for a double, 0 for an int, false for a bool.
template <typename T>
T paramOr(const Properties& p, const std::string& key, T fallback)
{
	p.param(key, fallback);
	return fallback;
}

/// The flat form of older files' ultrasound metadata blocks (read only).
std::unique_ptr<FrameGeometry> readFlatForm(const Properties& p, int kind)
{
	// Without a "depth" key the depth is the span between two others: startDepth 10 and endDepth
	// 160 give 150. An end before the start gives a negative depth, which is refused below.
	double depth = 0.0;
	if (!p.param("depth", depth))
		depth = paramOr(p, "endDepth", 0.0) - paramOr(p, "startDepth", 0.0);
	const int indicator = paramOr(p, "indicatorPosition", 0);
	const bool topDown = paramOr(p, "isUpsideDown", false);

	if (kind < 0 || kind > 2)
	{
		refuse("the older geometry type " + std::to_string(kind) + " is none of 0 (linear), 1 (sector) and 2 (convex)");
		return nullptr;
	}
	if (!std::isfinite(depth) || depth < 0.0)
	{
		refuse("the depth is negative or not a finite number");
		return nullptr;
	}
	if (indicator != 0 && indicator != 1)
	{
		refuse("indicatorPosition " + std::to_string(indicator) + " is neither 0 nor 1");
		return nullptr;
	}

	std::unique_ptr<FrameGeometry> geometry;
	if (kind == 0)
	{
		// The linear and sector offsets are the middle of the probe face. Half the depth puts the
		// face of a 100 deep image at y = 50.
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		linear->setOffset({0.0, depth / 2.0});
		linear->setWidth(paramOr(p, "imageWidth", 0.0));
		linear->setDepth(depth);
		geometry = std::move(linear);
	}
	else
	{
		const double radius = paramOr(p, "convexRadius", 0.0);
		const double fullAngle = paramOr(p, "angle", 0.0);
		if (!std::isfinite(radius) || radius < 0.0)
		{
			refuse("the convex radius is negative or not a finite number");
			return nullptr;
		}
		// The full opening must leave both side edges on the probe's side: an angle
		// of 0 or 180 degrees divides by zero below.
		if (!(fullAngle > 0.0 && fullAngle < 180.0))
		{
			refuse("the opening angle must lie between 0 and 180 degrees");
			return nullptr;
		}
		// The block stores the full opening, whereas the geometries count from the centre line to
		// one side: 60 degrees in the block become 30 here.
		const double halfAngle = fullAngle / 2.0;
		if (kind == 1)
		{
			auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
			sector->setShortRadius(radius);
			// For now this is the distance from the apex to the far edge along the centre line;
			// the division by the cosine further down turns it into the distance to the far
			// corners.
			sector->setLongRadius(depth + radius);
			sector->setOpeningAngle(halfAngle);
			sector->setOffset({0.0, depth / 2.0});
			sector->setBottomCurvature(paramOr(p, "sectorBottomCurvature", 0.0));
			// This probe stored no radius; its flat face is as wide as the image.
			double imageWidth = 0.0;
			if (paramOr<std::string>(p, "probe", "") == "CPLA12875" && p.param("imageWidth", imageWidth) && sector->shortRadius() == 0.0)
			{
				// Distance from the apex at which the opening is as wide as the image: a width of
				// 40 with a half angle of 45 degrees gives 20. Both radii grow by it, so the depth
				// between them is unchanged.
				const double face = imageWidth / (2.0 * std::tan(toRadians(halfAngle)));
				sector->setShortRadius(face);
				sector->setLongRadius(sector->longRadius() + face);
				sector->setBottomCurvature(0.0);
			}
			// Has to follow the face correction, which works on centre line distances. With radius
			// 10, depth 100 and a half angle of 60 degrees, 110 becomes 220, and the flat far edge
			// lies at 220 · 0.5 - 10 = 100, the depth again.
			sector->setLongRadius(sector->longRadius() / std::cos(toRadians(halfAngle)));
			geometry = std::move(sector);
		}
		else
		{
			auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
			convex->setShortRadius(radius);
			convex->setLongRadius(depth + radius);
			convex->setOpeningAngle(halfAngle);
			// Height of the probe arc between its middle and its ends. A radius of 50 with a half
			// angle of 60 degrees gives 25, so a depth of 100 leads to an offset of 37.5.
			const double sagitta = radius * (1.0 - std::cos(toRadians(halfAngle)));
			convex->setOffset({0.0, (depth - sagitta) / 2.0});
			geometry = std::move(convex);
		}
	}
	geometry->setIndicatorPos(static_cast<OrientationIndicatorPosition>(indicator));
	// Older files stored this flag under a misleading name; its value is kept as it is.
	geometry->setTopDown(topDown);

	// Catches what the checks above have not looked at, such as a negative image width or a bottom
	// curvature that is not finite.
	std::string reason;
	if (!isReadable(*geometry, reason))
	{
		refuse(reason);
		return nullptr;
	}
	return geometry;
}

// A name that matches none of the four tests yields a circular geometry, so callers have to pass
// an entry of kBlockNames.
std::unique_ptr<FrameGeometry> createKind(const std::string& name, CoordinateSystem cs = CoordinateSystem::Image)
{
	if (name == "FrameGeometryLinear")
		return std::make_unique<FrameGeometryLinear>(cs);
	if (name == "FrameGeometrySector")
		return std::make_unique<FrameGeometrySector>(cs);
	if (name == "FrameGeometryConvex")
		return std::make_unique<FrameGeometryConvex>(cs);
	if (name == "FrameGeometryConvexSteered")
		return std::make_unique<FrameGeometryConvexSteered>(cs);
	return std::make_unique<FrameGeometryCircular>(cs);
}

/// Sub-block names, in the order in which kinds are tested and blocks are read.
constexpr const char* kBlockNames[] = {"FrameGeometryLinear", "FrameGeometrySector", "FrameGeometryConvex", "FrameGeometryConvexSteered",
                                       "FrameGeometryCircular"};

// Inverse of createKind; the indices depend on the order of kBlockNames. A geometry of another
// kind gives null, and configuration() then writes nothing.
const char* blockName(const FrameGeometry& g)
{
	if (g.asLinear())
		return kBlockNames[0];
	if (g.asSector())
		return kBlockNames[1];
	if (g.asConvex())
		return kBlockNames[2];
	if (g.asConvexSteered())
		return kBlockNames[3];
	if (g.asCircular())
		return kBlockNames[4];
	return nullptr;
}

}    // namespace

FrameGeometryMetadata::FrameGeometryMetadata() = default;

// The signals and the debouncer are not in this list on purpose of binding: the debouncer's
// default initialiser ties it to this object's own geometryChanged, not to the other's.
FrameGeometryMetadata::FrameGeometryMetadata(const FrameGeometryMetadata& other)
    : DataComponent<FrameGeometryMetadata>(other)
    , m_geometry(other.m_geometry ? other.m_geometry->clone() : nullptr)
{
}

FrameGeometryMetadata& FrameGeometryMetadata::operator=(const FrameGeometryMetadata& other)
{
	// Self-assignment would otherwise replace the geometry by its own clone, leaving pointers from
	// frameGeometry() dangling, and notify listeners of a change that did not happen.
	if (&other == this)
		return *this;
	DataComponent<FrameGeometryMetadata>::operator=(other);
	m_geometry = other.m_geometry ? other.m_geometry->clone() : nullptr;
	// Comes last so that listeners find the new geometry in place. It also fires when the other
	// component had none.
	geometryAssigned.emitSignal(this);
	return *this;
}

FrameGeometryMetadata::~FrameGeometryMetadata()
{
	// A destructor's body runs before the members are destroyed, so listeners are cut off while
	// the component is still whole.
	geometryChanged.disconnectAll();
	geometryAssigned.disconnectAll();
}

bool FrameGeometryMetadata::operator==(const FrameGeometryMetadata& other) const
{
	// Two empty components are equal, an empty and a filled one are not. Past this test both
	// pointers can be dereferenced.
	if (!m_geometry || !other.m_geometry)
		return !m_geometry && !other.m_geometry;
	return *m_geometry == *other.m_geometry;
}

void FrameGeometryMetadata::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	// Destroys the previous geometry, so a pointer obtained earlier from frameGeometry() must not
	// be used after this call.
	m_geometry = std::move(geometry);
	if (m_geometry)
		m_debouncer.emitSignal(this);
}

void FrameGeometryMetadata::setFrameGeometry(const FrameGeometry& geometry)
{
	// The clone is finished before the old geometry is released, so the argument may be this
	// component's own geometry.
	setFrameGeometry(geometry.clone());
}

void FrameGeometryMetadata::configure(const Properties* p)
{
	// A null tree keeps the current geometry and emits nothing, unlike a tree without a geometry,
	// which clears it and does emit.
	if (!p)
		return;
	readGeometry(*p);
	geometryAssigned.emitSignal(this);
}

void FrameGeometryMetadata::readGeometry(const Properties& properties)
{
	const Properties* p = &properties;
	int kind = 0;
	// The flat form takes precedence over sub-blocks. If it is refused, the geometry becomes null
	// and the sub-blocks are not tried.
	if (p->param("geometry", kind))
	{
		m_geometry = readFlatForm(*p, kind);
		return;
	}
	// The first block present decides, in the order of kBlockNames. Given both a linear and a
	// sector block, the sector is ignored even when the linear one is refused.
	for (const char* name : kBlockNames)
	{
		const Properties* block = p->subProperties(name);
		if (!block)
			continue;
		auto geometry = createKind(name);
		geometry->configure(block);
		std::string reason;
		if (!isReadable(*geometry, reason))
		{
			refuse(std::string(name) + ": " + reason);
			geometry.reset();
		}
		m_geometry = std::move(geometry);
		return;
	}
	// A tree that describes no geometry clears the old one, so stale values cannot survive a
	// reading.
	m_geometry.reset();
}

void FrameGeometryMetadata::configuration(Properties* p) const
{
	if (!p || !m_geometry)
		return;
	const char* name = blockName(*m_geometry);
	if (!name)
		return;
	m_geometry->configuration(p->addSubProperties(name));
}

const FrameGeometryMetadata& getFrameGeometryMetadata(const SharedImageSet& images)
{
	const auto* component = images.components().get<FrameGeometryMetadata>();
	if (!component)
		throw std::runtime_error("getFrameGeometryMetadata was called with null data component");
	return *component;
}

bool hasFrameGeometryMetadata(const SharedImageSet& images)
{
	return images.components().get<FrameGeometryMetadata>() != nullptr;
}

std::vector<SharedImageSet*> imageSetsWithFrameGeometry(const DataList& data)
{
	std::vector<SharedImageSet*> sets;
	for (int i = 0; i < data.size(); ++i)
	{
		// One unsuitable item empties the whole result; skipping it would hide from the caller
		// that the input does not fit. The pointers still belong to the list.
		auto* set = dynamic_cast<SharedImageSet*>(data[i]);
		if (!set || !hasFrameGeometryMetadata(*set))
			return {};
		sets.push_back(set);
	}
	return sets;
}

std::unique_ptr<FrameGeometry> FrameGeometryMetadata::amendedGeometry(const FrameGeometry* base, const Properties& block)
{
	if (!base || block.hasParam("geometry"))
	{
		FrameGeometryMetadata read;
		read.readGeometry(block);
		return read.m_geometry ? read.m_geometry->clone() : nullptr;
	}
	for (const char* name : kBlockNames)
	{
		// A kind's block left empty is none: help and printed settings
		// offer every kind so, to be filled in.
		const Properties* kind = block.subProperties(name);
		if (!kind || !kind->holdsValues())
			continue;
		std::unique_ptr<FrameGeometry> geometry;
		// The same kind starts from a full copy, so keys missing from the block keep the base's
		// values, descriptor included.
		if (const char* own = blockName(*base); own && std::string(own) == name)
			geometry = base->clone();
		else
		{
			// The new kind is created in the base's coordinate system before its values are
			// carried over, so that lengths mean the same in both.
			geometry = createKind(name, base->coordinateSystem());
			FrameGeometryUtils::initialize(*geometry, *base);
		}
		// Taken before configure, which may overwrite the descriptor; the check at the end
		// compares against this copy.
		const ImageDescriptor frames = geometry->imgDesc();
		geometry->configure(kind);
		if (std::string reason; !isReadable(*geometry, reason))
		{
			refuse(std::string(name) + ": " + reason);
			return nullptr;
		}
		// The rules a fan's own settings follow come first: they name the
		// key that breaks them.
		const std::string path = std::string("frameGeometry/") + name + "/";
		if (auto problem = FrameGeometryUtils::fanProblem(*geometry))
		{
			// The radii break their rule together: name the one that was given.
			if (problem->key == "longRadius" && !kind->hasParamValue("longRadius") && kind->hasParamValue("shortRadius"))
			{
				// Suppose a block gives just shortRadius 80 on a base whose longRadius is 60, and
				// the problem names longRadius, a key the user did not write. The refusal is moved
				// to shortRadius and quotes 60, read back through configuration() because that
				// works for whichever kind this is.
				Properties figures;
				geometry->configuration(&figures);
				problem = FrameGeometryUtils::LegacyGeometryProblem{
					"shortRadius", fmt::format("the short radius must stay below the long radius {:g}", figures.param<double>("longRadius", 0.0))};
			}
			SettingRefusals::refuse(kFrameGeometryMetadataCategory, path + problem->key, kind->paramText(problem->key).value_or(""), problem->reason,
			                        SettingRefusals::AnyData);
			return nullptr;
		}
		if (std::string reason; !isFan(*geometry, reason))
		{
			refuse(std::string(name) + ": " + reason);
			return nullptr;
		}
		// The descriptor is the frames' own: whoever takes the fan sets it
		// from them, so a value given for it would be passed over. One that
		// only repeats it (a printed configuration sent back) is taken.
		if (const Properties* given = kind->subProperties("imgDesc"))
			for (const std::string& key : given->paramKeys())
			{
				if (!given->hasParamValue(key))
					continue;
				// Each given key is applied alone to a copy of the frames' descriptor. If the copy
				// still equals the original, the key merely repeated a value; otherwise the
				// refusal can name exactly this key.
				Properties one;
				one.setParamText(key, given->paramText(key).value_or(""));
				ImageDescriptor changed = frames;
				if (changed.configure(&one) && changed == frames)
					continue;
				SettingRefusals::refuse(kFrameGeometryMetadataCategory, path + "imgDesc/" + key, given->paramText(key).value_or(""),
				                        "the image descriptor follows the frames the fan belongs to and cannot be set");
				return nullptr;
			}
		return geometry;
	}
	// Reached when none of the blocks present holds a value.
	return nullptr;
}

void FrameGeometryMetadata::addOtherKinds(Properties& block)
{
	for (const char* name : kBlockNames)
	{
		if (block.subProperties(name) || std::string_view(name) == "FrameGeometryCircular")
			continue;
		Properties* kind = block.addSubProperties(name);
		// A default-constructed geometry writes its full set of keys, which supplies the names to
		// offer.
		createKind(name)->configuration(kind);
		// Read once, so that each key keeps its kind once its value is gone.
		Properties read = *kind;
		read.clearReadMarks();
		// Reading the copy records the type under which each key is asked for. Using a copy keeps
		// these read marks out of the block handed back.
		createKind(name)->configure(&read);
		for (const std::string& key : kind->paramKeys())
			if (const std::optional<std::string> as = read.paramReadAs(key))
			{
				using namespace PropertiesDetail;
				// The reading type picks the editor type; one that matches none of the tests is
				// shown as text.
				const int type = *as == Converter<bool>::expected()     ? Checkbox
				                 : *as == Converter<int>::expected()    ? Integer
				                 : *as == Converter<double>::expected() ? Real
				                 : as->ends_with("numbers")             ? Vector
				                                                        : Text;
				kind->setParamType(key, type);
			}
		// Has to come after the types are set: the values written above were needed just to find
		// them.
		AcceptedSettings::clearValues(block, name);
	}
}

// Changes the geometry in place, without the tests of amendedGeometry and without a signal, since
// no component is involved.
void FrameGeometryMetadata::configureGeometry(FrameGeometry& geometry, const Properties& block)
{
	geometry.configure(&block);
}

}    // namespace Talvoren::US
