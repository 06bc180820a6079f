/*
 * Converts between B-mode images and the raw data attached to them, and can first fit the fan
 * geometry that links the two. The constructor sorts the attached sets once: the first two-channel
 * float set becomes the IQ data, the others count as already converted, and the first of those
 * supplies the layout for conversions to raw. compute then fits, adds the IQ results and collects
 * the requested sets in m_output. The fit has to run first, since it may move the geometry that
 * later conversions read. The set pointers are not owned, so the B-mode set must outlive the
 * algorithm.
 */
#include "us/rawdata/RawDataAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Table.h"
#include "sdk/reg/LinearImageRegistration.h"
#include "us/processing/ScanConversion.h"
#include "us/rawdata/IQExpressions.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <cmath>
#include <sstream>

namespace Talvoren::US {

namespace {

constexpr const char* kCategory = "RawDataAlgorithm";
constexpr const char* kLogMagnitude = "IQ Log Magnitude";
constexpr const char* kPhase = "IQ Phase";

const FrameGeometry* geometryOf(const SharedImageSet& set)
{
	const auto* meta = set.components().get<FrameGeometryMetadata>();
	return meta ? meta->frameGeometry() : nullptr;
}

// A fan the conversions can follow, in millimetres; null for other kinds
// and for geometries that cannot be brought into millimetres.
std::unique_ptr<FrameGeometry> convertibleGeometry(const FrameGeometry& geometry)
{
	std::unique_ptr<FrameGeometry> g;
	try
	{
		g = geometry.convertTo(CoordinateSystem::Image);
	}
	catch (const std::runtime_error&)
	{
		return nullptr;
	}
	if (!g || !(g->isSector() || g->isConvex()))
		return nullptr;
	return g;
}

bool isIdentity(const Eigen::Matrix4d& m)
{
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
		{
			const double v = m(r, c);
			if (r == c ? std::abs(v - 1.0) > 1e-12 * std::min(std::abs(v), 1.0) : std::abs(v) > 1e-12)
				return false;
		}
	return true;
}

}    // namespace

RawDataAlgorithm::RawDataAlgorithm(SharedImageSet& bmode, SharedImageSet* labelMap) : m_bmode(bmode), m_labelMap(labelMap)
{
	updateFrameGeometryDescriptor(m_bmode);
	m_raw = m_bmode.components().get<RawDataComponent>();
	if (!m_raw)
		return;
	for (auto& set : *m_raw)
		updateFrameGeometryDescriptor(*set);
	if (hasIqResults())
		convertIQ = false;
	for (auto& set : *m_raw)
	{
		// A set without frames has nothing to convert and no layout to give.
		const Image* focus = set->img(-1);
		if (!focus)
			continue;
		// One set at most becomes the IQ data; a second two-channel float set joins the others.
		// Order matters, because the front of m_preConverted gives convert its raw size and fit
		// its moving image.
		if (!m_iq && focus->descriptor().pixelType() == Float && focus->descriptor().channels() == 2)
			m_iq = set.get();
		else
			m_preConverted.push_back(set.get());
	}
}

RawDataAlgorithm::~RawDataAlgorithm() = default;

const RawDataComponent& RawDataAlgorithm::rawDataComponent() const
{
	// An empty static object gives callers a valid reference when no raw data is attached.
	static const RawDataComponent none;
	return m_raw ? *m_raw : none;
}

bool RawDataAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	SharedImageSet* bmode = data.getImage(Data::AnyKind, Data::Ultrasound);
	if (!bmode || bmode->empty() || !(bmode->kind() == Data::SingleImage || bmode->kind() == Data::ImageSet) ||
	    !bmode->components().get<RawDataComponent>())
		return false;
	SharedImageSet* labels = nullptr;
	if (data.size() == 2)
	{
		labels = data.getImage(Data::AnyKind, Data::Label);
		constexpr int flags = ImageDescriptor::CompareSize | ImageDescriptor::CompareMetric | ImageDescriptor::CompareSpacing |
		                      ImageDescriptor::CompareSlices;
		// The descriptors of the first images stand for the whole sets. Both images exist, because
		// the B-mode set is known not to be empty and the label set has just been found equally
		// long.
		if (!labels || labels->size() != bmode->size() || !labels->img(0)->descriptor().isApprox(bmode->img(0)->descriptor(), flags))
			return false;
	}
	if (out)
		*out = new RawDataAlgorithm(*bmode, labels);
	return true;
}

void RawDataAlgorithm::updateFrameGeometryDescriptor(SharedImageSet& set) const
{
	auto* meta = set.components().get<FrameGeometryMetadata>();
	const Image* first = m_bmode.img(0);
	if (!meta || !meta->frameGeometry() || !first || meta->frameGeometry()->imgDesc() == first->descriptor())
		return;
	Log::log(Log::Warning, kCategory, "Updating frame geometry descriptor of " + set.name());
	// The descriptor is changed on a clone that then replaces the geometry. The first B-mode frame
	// is the model for raw sets too.
	auto geometry = meta->frameGeometry()->clone();
	geometry->setImgDesc(first->descriptor());
	meta->setFrameGeometry(std::move(geometry));
}

bool RawDataAlgorithm::hasIqResults() const
{
	return m_raw && m_raw->getImage(kPhase) && m_raw->getImage(kLogMagnitude);
}

std::vector<FilesBesideResults::File> RawDataAlgorithm::filesBesideResults() const
{
	if (resultFilename.value().empty())
		return {};
	return {{"resultFilename", resultFilename.value()}};
}

void RawDataAlgorithm::compute()
{
	setStatus(Error);
	if (fitGeometry && !fit())
		return;

	// A second run finds the pair of the first and adds no other.
	if (m_iq && convertIQ && !hasIqResults())
		convertIq();

	const int e = extractRaw;
	if (e == 0)
	{
		if (auto converted = convert(&m_bmode, true))
			m_output.add(std::move(converted));
	}
	else if (e != -1)
	{
		// extractRaw counts raw sets from 1, as 0 stands for converting the B-mode set and -1 for
		// no extraction. The unsigned comparison also rejects values below -1: -2 becomes
		// 4294967294. The set is cloned, so the attached raw data stays where it is.
		const size_t count = m_raw ? m_raw->size() : 0;
		if (static_cast<unsigned>(e) > count)
			Log::logf(Log::Error, kCategory, "Index {} out of bounds.", e);
		else
			m_output.add((*m_raw)[size_t(e) - 1].clone());
	}

	if (convertSegmentation)
	{
		if (!m_labelMap)
			Log::log(Log::Error, kCategory, "No label map to convert.");
		else if (auto converted = convert(m_labelMap, true))
			m_output.add(std::move(converted));
	}
	setStatus(Success);
}

OwningDataList RawDataAlgorithm::takeOutput()
{
	return std::move(m_output);
}

bool RawDataAlgorithm::fit()
{
	auto fixed = std::make_unique<SharedImageSet>();
	fixed->add(m_bmode.getShared(0));
	// The raw data is rendered into a fan image first, because only then does it have the layout
	// of the B-mode frame it is registered to.
	std::unique_ptr<SharedImageSet> moving = m_preConverted.empty() ? nullptr : convert(m_preConverted.front(), false);
	if (!moving)
		return false;

	LinearImageRegistration registration(*fixed, *moving);
	auto optimizer = std::make_shared<OptimizerNL>(3, 34);
	// The registration works in millimetres: stop when steps fall below 0.01 mm.
	optimizer->setAbsoluteTolerance(0.01);
	optimizer->setSelection({true, true, false});
	registration.setOptimizer(optimizer);
	registration.compute();

	const Eigen::Matrix4d m = moving->matrix();
	const Eigen::Vector3d spacing = fixed->get(0)->spacing();
	// The matrix is in millimetres and the geometries moved below are in pixels: 1.5 mm at 0.2 mm
	// per pixel are 7.5 pixels.
	Eigen::Vector2d shift(m(0, 3) / spacing.x(), m(1, 3) / spacing.y());

	// A cancelled fit is no fit: no row, and no geometry moves.
	if (progress() && progress()->wasCanceled())
	{
		Log::log(Log::Warning, kCategory, "The geometry fit was cancelled; nothing was written or moved.");
		return false;
	}
	if (!resultFilename.value().empty())
	{
		Table table(false, true);
		for (const char* column : {"File", "MTX", "MTY", "SM-Init", "SM-Opt"})
			table.addColumn(column);
		const int row = table.addRow();
		std::string file;
		m_bmode.properties().param("filename", file);
		table.set(row, 0, file);
		table.set(row, 1, shift.x());
		table.set(row, 2, shift.y());
		table.set(row, 3, optimizer->initialCost());
		table.set(row, 4, optimizer->bestCost());
		std::string error;
		if (!table.write(resultFilename.value(), true, ';', &error))
		{
			// The fit is kept nowhere: no geometry moves on a result nobody can read.
			Log::log(Log::Error, kCategory, error);
			return false;
		}
		m_output.add(std::move(moving));
	}

	// Each axis is judged alone: a shift of (0.6, -3.2) pixels becomes (0, -3.2). If nothing
	// remains the fit still succeeds and no geometry moves.
	for (int i = 0; i < 2; ++i)
		if (std::abs(shift[i]) < 1.0)
			shift[i] = 0.0;
	if (shift.cwiseAbs().maxCoeff() <= 1e-12)
		return true;

	std::vector<SharedImageSet*> sets{&m_bmode};
	sets.insert(sets.end(), m_preConverted.begin(), m_preConverted.end());
	if (m_iq)
		sets.push_back(m_iq);
	int n = 0;
	Eigen::Vector2d reference = Eigen::Vector2d::Zero();
	for (SharedImageSet* set : sets)
	{
		auto* meta = set->components().get<FrameGeometryMetadata>();
		if (!meta || !meta->frameGeometry())
			continue;
		const FrameGeometry& g = *meta->frameGeometry();
		// Until a set has been moved, the current one supplies the reference offset, starting with
		// the B-mode set, first in the list. Later sets move only if their offset is exactly the
		// same, so a raw set with a differently placed fan is left alone.
		if (n == 0)
			reference = g.offset();
		else if (!(g.offset().x() == reference.x() && g.offset().y() == reference.y()))
			continue;
		if (g.coordinateSystem() != CoordinateSystem::Pixel)
			continue;
		// The rendered raw data had to move by the shift to meet the B-mode
		// data, so the fan it was rendered with lies that much further on.
		auto moved = g.clone();
		// An offset of (320, 10) with a shift of (0, -3.2) gives (320, 6.8). g refers to the
		// geometry that the next line replaces, so it must not be used after that.
		moved->setOffset(reference + shift);
		meta->setFrameGeometry(std::move(moved));
		++n;
	}
	if (n > 0)
	{
		std::ostringstream text;
		text << "Updated frame geometry on " << n << " images with pixel shift " << shift;
		Log::log(Log::Info, kCategory, text.str());
	}
	return true;
}

void RawDataAlgorithm::convertIq()
{
	auto magnitude = IQ::evaluate<IQ::iqLogMagnitude>(*m_iq);
	Utils::autoWindow(*magnitude, true, false, 0.005, 0.005);
	magnitude->setModality(Data::Ultrasound);
	magnitude->setName(kLogMagnitude);
	auto phase = IQ::evaluate<IQ::iqPhase>(*m_iq);
	Utils::autoWindow(*phase, true, false, 0.005, 0.005);
	phase->setModality(Data::Ultrasound);
	phase->setName(kPhase);
	// Both results are finished before either is attached, so an exception on the way leaves no
	// half pair. Their names are the ones hasIqResults looks for; with others a second run would
	// add the pair again.
	m_raw->addRawData(std::move(magnitude), RawDataComponent::IQLogMagnitude);
	m_raw->addRawData(std::move(phase), RawDataComponent::IQPhase);
}

std::unique_ptr<SharedImageSet> RawDataAlgorithm::convert(const SharedImageSet* set, bool toRaw) const
{
	if (!set || set->empty() || (toRaw && m_preConverted.empty()))
		return nullptr;
	// The target takes its size from the other side of the conversion, and its pixel type and
	// channels from the input, so label values keep their type.
	const Image* referenceImage = toRaw ? m_preConverted.front()->img(-1) : m_bmode.img(0);
	const Image* input = set->img(0);
	if (!referenceImage || !input)
		return nullptr;
	ImageDescriptor target = referenceImage->descriptor();
	target.setPixelType(input->descriptor().pixelType());
	target.setChannels(input->descriptor().channels());

	const FrameGeometry* source = geometryOf(*set);
	if (!source)
		source = geometryOf(m_bmode);
	if (!source)
		return nullptr;
	std::unique_ptr<FrameGeometry> geometry = convertibleGeometry(*source);
	if (!geometry)
		return nullptr;
	// Each side of the conversion is described by what the set really is, so
	// that the scan conversion's checks of pixel types hold.
	if (toRaw)
	{
		ImageDescriptor bmode = geometry->imgDesc();
		bmode.setPixelType(target.pixelType());
		bmode.setChannels(target.channels());
		geometry->setImgDesc(bmode);
		geometry->setImgDescPrescan(target);
	}
	else
	{
		geometry->setImgDesc(target);
		geometry->setImgDescPrescan(input->descriptor());
	}

	// Metadata is written on a clone, so the input set keeps its own. The scanConverted flag
	// describes what the copy holds now: a fan image when going to raw.
	std::unique_ptr<SharedImageSet> copy = set->clone();
	copy->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(geometry));
	copy->components().getOrCreate<UltrasoundMetadata>().scanConverted = toRaw;
	ScanConversion conversion(copy.get());
	conversion.compute();
	OwningDataList output = conversion.takeOutput();
	std::unique_ptr<SharedImageSet> result = output.extractFirstImage(Data::AnyKind, Data::AnyModality);
	if (!result)
		return nullptr;
	result->setModality(set->modality());
	result->setName(result->name() + (toRaw ? " Raw" : " Ren."));
	return result;
}

Eigen::Vector3d RawDataAlgorithm::convert(const Eigen::Vector3d& point, bool toRaw) const
{
	if (!toRaw)
		return point;
	const FrameGeometry* source = geometryOf(m_bmode);
	if (!source)
		return point;
	const std::unique_ptr<FrameGeometry> g = convertibleGeometry(*source);
	if (!g || m_preConverted.empty())
		return point;
	const Image* raw = m_preConverted.front()->img(-1);
	if (!raw)
		return point;
	const Eigen::Vector2d q = g->transformPoint(point.head<2>(), FrameGeometry::ScanConvertedToPrescan);
	const Eigen::Vector3d extent = raw->descriptor().extent();
	const double d = g->depth();
	// q.x is a fraction of the width and q.y a fraction of the depth, and the result counts from
	// the image centre. With a raw image of 40 x 60 mm, a depth of 50 mm and q at (0.25, 0.5), x
	// is -0.25 * 40 = -10 and y is 25 - 30 = -5.
	Eigen::Vector3d r((q.x() - 0.5) * extent.x(), (q.y() * d / extent.y() - 0.5) * extent.y(), 0.0);
	const Eigen::Matrix4d m = m_preConverted.front()->matrix(0);
	if (!isIdentity(m))
		r = (m.inverse() * r.homogeneous()).head<3>();
	return r;
}

Eigen::Vector3d RawDataAlgorithm::referencePixel() const
{
	const Image* focus = m_bmode.img(-1);
	if (!focus)
		return Eigen::Vector3d::Zero();
	const ImageDescriptor& desc = focus->descriptor();
	int x = desc.width() / 2, y = 0;
	Eigen::Vector4i roi;
	// The region includes its first and last columns, hence the + 1: columns 100 to 499 give 200 +
	// 100 = 300. A reference pixel counts from the region's corner, so it is read only when there
	// is a region; (210, 12) in a region starting at (100, 50) is (310, 62).
	if (m_bmode.properties().param("dicomRoi", roi))
	{
		x = (roi[2] - roi[0] + 1) / 2 + roi[0];
		y = roi[1];
		Eigen::Vector2i reference;
		if (m_bmode.properties().param("UltrasoundReferencePixel", reference))
		{
			x = roi[0] + reference.x();
			y = roi[1] + reference.y();
		}
	}
	return desc.pixelToImage(Eigen::Vector3d(x, y, 0.0));
}

}    // namespace Talvoren::US
