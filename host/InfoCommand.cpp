#include "host/InfoCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/JsonWriter.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Base64.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <typeinfo>
#include <ostream>

namespace Talvoren::Host {

namespace {

const char* modalityName(int modality)
{
	switch (modality)
	{
		case Data::XRay: return "x-ray";
		case Data::CT: return "CT";
		case Data::MR: return "MR";
		case Data::Ultrasound: return "ultrasound";
		case Data::Label: return "label";
		default: return "unknown";
	}
}

std::vector<double> rowMajor(const Eigen::Matrix4d& m)
{
	std::vector<double> values;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			values.push_back(m(r, c));
	return values;
}

std::vector<double> vector3(const Eigen::Vector3d& v)
{
	return {v.x(), v.y(), v.z()};
}

void timestampSummary(JsonWriter& json, const std::vector<double>& times)
{
	json.beginObject().key("count").value(int(times.size()));
	if (!times.empty())
	{
		auto [low, high] = std::minmax_element(times.begin(), times.end());
		json.key("first").value(times.front()).key("last").value(times.back()).key("min").value(*low).key("max").value(*high);
	}
	json.endObject();
}

/// Raw data (a "RawDataComponent") holds whole image sets as encoded
/// files: they are summarised set by set instead of printed as bytes.
void describeRawData(JsonWriter& json, const Properties& configuration)
{
	json.beginArray();
	for (const Properties* entry : configuration.subPropertiesList())
	{
		json.beginObject().key("name").value(entry->name());
		json.key("type").value(entry->param<int>("type", 0));
		std::string text;
		entry->param("imageSerialization", text);
		const auto bytes = Encoding::base64Decode(text);
		std::unique_ptr<OwningDataList> loaded;
		try
		{
			if (bytes && !bytes->empty())
				loaded = TalvorenFile::load(bytes->view(), -1);
		}
		catch (const std::exception&)
		{
			loaded.reset();
		}
		const SharedImageSet* set = loaded ? loaded->getImage() : nullptr;
		if (!set)
		{
			json.key("error").value("no readable image set");
			json.endObject();
			continue;
		}
		json.key("frames").value(set->size());
		if (!set->empty())
		{
			const ImageDescriptor& d = set->img(0)->descriptor();
			json.key("size").numbers({double(d.width()), double(d.height()), double(d.slices())});
			json.key("pixelType").value(std::string(pixelTypeName(d.pixelType())));
			json.key("channels").value(d.channels());
		}
		json.key("MetaData");
		if (const Properties* meta = set->properties().subProperties("MetaData"))
			InfoCommand::describe(json, *meta);
		else
			json.null();
		json.endObject();
	}
	json.endArray();
}

// Marks every value of a block and its sub-blocks as text.
void markText(Properties& block)
{
	for (const std::string& key : block.paramKeys())
		block.setParamType(key, PropertiesDetail::Text);
	for (Properties* sub : block.subPropertiesList())
		markText(*sub);
}

void describeComponents(JsonWriter& json, const DataComponentList& components)
{
	json.beginArray();
	for (const DataComponentBase* component : components.all())
	{
		Properties configuration;
		component->configuration(&configuration);
		// What a DICOM file stores as text (names, identifiers, descriptions,
		// dates, UIDs) and the source file names stay text, whatever they
		// would read as: a Patient ID "1e3" is not 1000.
		if (component->id() == "ImageInfoDataComponent" || component->id() == "SourceInfoComponent")
			markText(configuration);
		json.beginObject().key("id").value(component->id());
		if (component->isTemporary())
			json.key("temporary").value(true);
		if (component->id() == "RawDataComponent")
		{
			json.key("rawData");
			describeRawData(json, configuration);
		}
		else
		{
			json.key("configuration");
			InfoCommand::describe(json, configuration);
		}
		json.endObject();
	}
	json.endArray();
}

void describeTracking(JsonWriter& json, const TrackingSequence& tracking)
{
	json.key("samples").value(tracking.size());
	json.key("trackerID").value(tracking.trackerID().name());
	// Poses relative to another tracker (a probe taken relative to a patient reference).
	if (const TrackingSequence* reference = tracking.relativeTracking())
		json.key("relativeTo").value(reference->trackerID().name());
	json.key("timestamps");
	if (tracking.hasTimestamps())
		timestampSummary(json, tracking.timestamps());
	else
		json.null();
	if (!tracking.empty())
	{
		double low = std::numeric_limits<double>::infinity(), high = -low;
		for (int i = 0; i < tracking.size(); ++i)
		{
			low = std::min(low, tracking.quality(i));
			high = std::max(high, tracking.quality(i));
		}
		json.key("quality").numbers({low, high});
	}
	json.key("registration").numbers(rowMajor(tracking.registration()));
	json.key("calibration").numbers(rowMajor(tracking.calibration()));
}

void describeImages(JsonWriter& json, const SharedImageSet& set)
{
	json.key("frames").value(set.size());
	if (set.empty())
		return;
	json.key("focus").value(set.focus());
	const Image* focus = set.img(-1);
	const ImageDescriptor& d = focus->descriptor();
	json.key("pixelType").value(std::string(pixelTypeName(d.pixelType())));
	json.key("pixelTypeCode").value(d.pixelType());
	json.key("channels").value(d.channels());
	json.key("dimension").value(d.dimension());
	json.key("size").numbers({double(d.width()), double(d.height()), double(d.slices())});
	json.key("spacing").numbers(vector3(d.spacing()));
	json.key("metric").value(d.isMetric());
	if (d.shift() != 0.0 || d.scale() != 1.0)
		json.key("shiftScale").numbers({d.shift(), d.scale()});
	bool uniform = true;
	for (int i = 0; i < set.size() && uniform; ++i)
		uniform = set.img(i)->descriptor() == d;
	json.key("uniform").value(uniform);

	if (const MemImage* mem = set.mem(-1))
	{
		double low = std::numeric_limits<double>::infinity(), high = -low;
		for (int z = 0; z < mem->slices(); ++z)
			for (int y = 0; y < mem->height(); ++y)
				for (int x = 0; x < mem->width(); ++x)
					for (int c = 0; c < mem->channels(); ++c)
					{
						const double v = mem->valueAsDouble(x, y, z, c);
						low = std::min(low, v);
						high = std::max(high, v);
					}
		json.key("focusRange").numbers({low, high});
	}
	json.key("matrix").numbers(rowMajor(set.matrix(-1)));
	json.key("timestamps");
	if (set.hasTimestamps())
		timestampSummary(json, set.timestamps());
	else
		json.null();

	if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(&set))
	{
		json.key("trackingUsed").value(tracked->trackingUsed());
		json.key("useTimestamps").value(tracked->useTimestamps());
		json.key("tracking").beginArray();
		for (int i = 0; i < tracked->numTracking(); ++i)
		{
			const TrackingSequence* sequence = tracked->tracking(i);
			json.beginObject().key("name").value(sequence->name());
			describeTracking(json, *sequence);
			json.endObject();
		}
		json.endArray();
	}

	// Named settings of the set ("dicomRoi", "topDown", ...).
	json.key("properties");
	InfoCommand::describe(json, set.properties());

	// Per-frame components, summarised: which ids, on how many frames.
	std::map<std::string, int> frameComponents;
	for (int i = 0; i < set.size(); ++i)
		for (const DataComponentBase* component : set.components(i).all())
			++frameComponents[component->id()];
	json.key("frameComponents").beginArray();
	for (const auto& [id, count] : frameComponents)
		json.beginObject().key("id").value(id).key("frames").value(count).endObject();
	json.endArray();

	// Frame masks by kind: which frames leave pixels out of processing and display.
	std::map<std::string, int> masks;
	for (int i = 0; i < set.size(); ++i)
		if (const std::shared_ptr<Mask> mask = set.mask(i))
			++masks[mask->typeName()];
	json.key("masks").beginArray();
	for (const auto& [type, count] : masks)
		json.beginObject().key("type").value(type).key("frames").value(count).endObject();
	json.endArray();

	// Deformations attached to frames: which frame, the factory id and the model.
	json.key("deformations").beginArray();
	for (int i = 0; i < set.size(); ++i)
	{
		const auto deformation = set.deformation(i);
		if (!deformation)
			continue;
		json.beginObject().key("frame").value(i).key("id").value(deformation->id());
		json.key("identity").value(deformation->isIdentity());
		json.key("configuration");
		InfoCommand::describe(json, deformation->configurationProperties());
		json.endObject();
	}
	json.endArray();
}

// Enough to tell a mesh apart and to check it: its size, where it lies, and
// whether it is a closed surface with the volume it encloses.
void describeMesh(JsonWriter& json, const Mesh& mesh)
{
	json.key("vertices").value(mesh.numberOfVertices());
	json.key("faces").value(mesh.numberOfFaces());
	const Geometry::AlignedBox box = mesh.bounds();
	if (!box.isEmpty())
	{
		json.key("boundsMin").numbers(vector3(box.lowerCorner()));
		json.key("boundsMax").numbers(vector3(box.upperCorner()));
	}
	const bool closed = mesh.isClosed();
	json.key("closed").value(closed);
	if (closed)
		json.key("volume").value(std::abs(mesh.volume()));
}

// Points, and whether they carry normals, colours and frame references.
void describePointCloud(JsonWriter& json, const PointCloud& cloud)
{
	json.key("points").value(cloud.size());
	json.key("normals").value(cloud.hasNormals());
	json.key("colors").value(cloud.hasColors());
	if (const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(&cloud))
		json.key("frameReferences").value(static_cast<int>(frameBased->frameReferences().size()));
	if (cloud.empty())
		return;
	const std::vector<Eigen::Vector3d> world = cloud.worldPoints();
	Eigen::Vector3d low = world.front(), high = world.front();
	for (const Eigen::Vector3d& p : world)
	{
		low = low.cwiseMin(p);
		high = high.cwiseMax(p);
	}
	json.key("boundsMin").numbers(vector3(low));
	json.key("boundsMax").numbers(vector3(high));
}

}    // namespace

const char* InfoCommand::kindName(int kind)
{
	switch (kind)
	{
		case Data::SingleImage: return "image";
		case Data::SingleVolume: return "volume";
		case Data::ImageSet: return "image set";
		case Data::VolumeSet: return "volume set";
		case Data::TrackingStream: return "tracking";
		case Data::PolygonMesh: return "mesh";
		case Data::PointSet: return "point cloud";
		default: return "unknown";
	}
}

// The kind alone does not tell a sweep from any other image set.
std::string InfoCommand::typeName(const Data& data)
{
	const std::string name = Platform::demangleTypeName(typeid(data));
	const auto colons = name.rfind("::");
	return colons == std::string::npos ? name : name.substr(colons + 2);
}

InfoCommand::InfoCommand(const CommandLine& line, std::ostream& out, std::ostream& err) : m_line(line), m_out(out), m_err(err) {}

void InfoCommand::describe(JsonWriter& json, const Properties& properties)
{
	json.beginObject();
	for (const std::string& key : properties.paramKeys())
	{
		json.key(key);
		const std::string text = properties.paramText(key).value_or("");
		double number = 0.0;
		auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
		// Digits led by a 0 ("007", an identifier) or a sign '+' only read as
		// a number: no writer of numbers writes them so, and as a number
		// they would lose what they say. They stay text.
		const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
		const bool leadingZero = text.size() > digits + 1 && text[digits] == '0' && text[digits + 1] >= '0' && text[digits + 1] <= '9';
		// A value kept as text is shown as text; "nan" or "inf" is no JSON number.
		const int type = properties.paramType(key);
		const bool textKind = type == PropertiesDetail::Text || type == PropertiesDetail::MultiLineText || type == PropertiesDetail::FilePath ||
		                      type == PropertiesDetail::Directory;
		const bool isNumber = !textKind && !text.empty() && error == std::errc() && end == text.data() + text.size() && !leadingZero && std::isfinite(number);
		if (type == PropertiesDetail::Checkbox && (isNumber || text == "true" || text == "false"))
			json.value(text == "true" || (isNumber && number != 0.0));
		else if (isNumber)
			json.value(number);
		else
			json.value(text);
	}
	std::map<std::string, std::vector<const Properties*>> blocks;
	std::vector<std::string> order;
	for (const Properties* sub : properties.subPropertiesList())
	{
		if (blocks[sub->name()].empty())
			order.push_back(sub->name());
		blocks[sub->name()].push_back(sub);
	}
	for (const std::string& name : order)
	{
		json.key(name);
		const auto& list = blocks[name];
		if (list.size() == 1)
			describe(json, *list.front());
		else
		{
			json.beginArray();
			for (const Properties* sub : list)
				describe(json, *sub);
			json.endArray();
		}
	}
	json.endObject();
}

void InfoCommand::describe(JsonWriter& json, const Data& data)
{
	json.beginObject();
	json.key("name").value(data.name());
	json.key("kind").value(kindName(data.kind()));
	json.key("type").value(typeName(data));
	json.key("modality").value(modalityName(data.modality()));
	if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
		describeImages(json, *set);
	else if (const auto* tracking = dynamic_cast<const TrackingSequence*>(&data))
		describeTracking(json, *tracking);
	else if (const auto* mesh = dynamic_cast<const Mesh*>(&data))
		describeMesh(json, *mesh);
	else if (const auto* cloud = dynamic_cast<const PointCloud*>(&data))
		describePointCloud(json, *cloud);
	json.key("components");
	describeComponents(json, data.components());
	json.endObject();
}

int InfoCommand::execute()
{
	int exitCode = Host::Success;
	// Only the focus frame's pixels are looked at (its range): the pixel
	// blocks of native files are mapped, not read, so that the metadata of
	// a long recording costs its headers, not its gigabytes. This process
	// reads its inputs once, as `run` does.
	DataFiles::MappedPixelData mapped;
	JsonWriter json(m_out);
	json.beginObject().key("files").beginArray();
	for (const std::string& path : m_line.inputs)
	{
		json.beginObject().key("file").value(path);
		try
		{
			OwningDataList data = DataFiles::load(path);
			json.key("data").beginArray();
			for (const Data* item : data)
				describe(json, *item);
			json.endArray();
		}
		catch (const std::exception& e)
		{
			m_err << "talvoren: " << e.what() << "\n";
			json.key("error").value(e.what());
			exitCode = Host::InputError;
		}
		json.endObject();
	}
	json.endArray().endObject();
	return exitCode;
}

}    // namespace Talvoren::Host
