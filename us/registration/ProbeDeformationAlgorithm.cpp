#include "us/registration/ProbeDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Statistics.h"
#include "sdk/gl/GlLabelStatistics.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Table.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/deformation/SkinDistanceModel.h"
#include "us/registration/AbdominalFusion.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr double kPi = 3.141592653589793;

// The table has one row; each added column takes its value in it.
void addValue(Table& table, const std::string& name, Table::Cell value)
{
	if (table.rowCount() == 0)
		table.addRow();
	table.addColumn(name);
	table.set(0, table.columnCount() - 1, std::move(value));
}

// Adds "<name> center/mean/min/max/sd" and returns the largest deviation from
// `reference`, or the mean for a reference of 0.
double summarizeValues(Table* table, const std::string& name, const std::vector<double>& values, double reference)
{
	const Statistics s = calculateStatistics(values);
	if (table)
	{
		// The entry in the middle of the list, not the median: for a sweep
		// the value at its middle frame.
		const double centre = values[(values.size() - 1) / 2];
		addValue(*table, name + " center", centre);
		addValue(*table, name + " mean", s.mean);
		addValue(*table, name + " min", s.min);
		addValue(*table, name + " max", s.max);
		addValue(*table, name + " sd", s.sd);
		TALVOREN_LOG(Log::Info, "") << name << ": center = " << centre << ", mean = " << s.mean << ", min = " << s.min << ", max = " << s.max
		                            << ", sd = " << s.sd;
	}
	if (reference != 0.0)
		return std::max(std::abs(s.max - reference), std::abs(s.min - reference));
	return s.mean;
}

double angle(double cosine)
{
	return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / kPi;
}

// The label map read at the volume's voxel centres through both poses (the
// nearest label voxel; 0 where the map does not reach): label statistics
// pair voxels by index, which is right only for a map in the volume's pose.
std::unique_ptr<SharedImageSet> labelsOnVolumeGrid(const SharedImageSet& labels, const SharedImageSet& volume)
{
	const MemImage& source = *labels.mem(-1);
	const ImageDescriptor& from = source.descriptor();
	const ImageDescriptor& grid = volume.mem(-1)->descriptor();
	ImageDescriptor to(UByte, grid.dimensions());
	to.setSpacing(grid.spacing(), grid.isMetric());
	auto image = std::make_shared<TypedImage<std::uint8_t>>(to);
	const Eigen::Matrix4d volumeToLabels = from.imageToPixelMatrix() * labels.matrixFromWorld(-1) * volume.matrix(-1) * grid.pixelToImageMatrix();
	const Eigen::Vector3i dims = grid.dimensions(), last = from.dimensions() - Eigen::Vector3i::Ones();
	const auto* in = static_cast<const std::uint8_t*>(source.data());
	std::uint8_t* out = image->pointer();
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
			{
				const Eigen::Vector3d u = (volumeToLabels * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				const Eigen::Vector3i k(static_cast<int>(std::lround(u.x())), static_cast<int>(std::lround(u.y())), static_cast<int>(std::lround(u.z())));
				const bool inside = (k.array() >= 0).all() && (k.array() <= last.array()).all();
				*out++ = inside ? in[(static_cast<std::size_t>(k.z()) * static_cast<std::size_t>(last.y() + 1) + static_cast<std::size_t>(k.y())) *
				                         static_cast<std::size_t>(last.x() + 1) +
				                     static_cast<std::size_t>(k.x())]
				                : 0;
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setMatrix(volume.matrix(-1), 0);
	set->setModality(Data::Label);
	return set;
}

}    // namespace

ProbeDeformationAlgorithm::ProbeDeformationAlgorithm(SharedImageSet& volume, UltrasoundSweep* sweep, SharedImageSet* labelMap)
    : m_volume(volume)
    , m_sweep(sweep)
    , m_labelMap(labelMap)
{
	resultFilename.setDescription("table (;-separated) of the body's and the sweep's skin-distance statistics; empty: none");
	useLiverSeg.setDescription("with an abdominal sweep, also measure the liver (needs the liver detection of another plug-in)");
	configureDefaults();
}

ProbeDeformationAlgorithm::~ProbeDeformationAlgorithm() = default;

std::string ProbeDeformationAlgorithm::inputsDescription()
{
	return "a tracked sweep and a CT or MR volume, and optionally the skin as an 8-bit label map on the volume's grid "
	       "(made from the volume when not given)";
}

bool ProbeDeformationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 2 && data.size() != 3)
		return false;
	SharedImageSet* volume = data.getImage(Data::SingleVolume, Data::CT);
	if (!volume)
		volume = data.getImage(Data::SingleVolume, Data::MR);
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::AnyKind, Data::Ultrasound));
	if (!volume || volume->empty() || !sweep)
		return false;
	SharedImageSet* labels = nullptr;
	if (data.size() == 3)
	{
		for (SharedImageSet* candidate : data.getImages(Data::SingleVolume, Data::Label))
		{
			// The layouts alone: a volume on the GPU is not read back to be offered.
			if (candidate->empty() || candidate->get(-1)->descriptor().pixelType() != UByte)
				continue;
			const int grid = ImageDescriptor::CompareSize | ImageDescriptor::CompareSpacing | ImageDescriptor::CompareSlices;
			if (candidate->get(-1)->descriptor().isApprox(volume->get(-1)->descriptor(), grid))
			{
				labels = candidate;
				break;
			}
		}
		if (!labels)
			return false;
	}
	if (algorithm)
		*algorithm = new ProbeDeformationAlgorithm(*volume, sweep, labels);
	return true;
}

void ProbeDeformationAlgorithm::makeLabelMap()
{
	std::unique_ptr<Algorithm> segmentation = FactoryRegistry::get().instantiateAlgorithm("Seg.SkinSegmentation", DataList{&m_volume});
	if (!segmentation)
	{
		Log::log(Log::Warning, "", "Could not compute skin segmentation - missing algorithm");
		return;
	}
	Properties settings;
	settings.setParam("resampleSpacing", 2.0);
	segmentation->configure(&settings);
	segmentation->compute();
	OwningDataList output = segmentation->takeOutput();
	m_ownLabelMap = output.extractFirstImage();
	m_labelMap = m_ownLabelMap.get();
}

void ProbeDeformationAlgorithm::makeDistanceVolume()
{
	SkinDistanceModel model(m_labelMap);
	model.keepMetricValues = true;
	model.compute();
	OwningDataList output = model.takeOutput();
	std::unique_ptr<SharedImageSet> distances = output.extractFirstImage();
	if (!distances || distances->empty() || distances->mem(-1)->type() != Float)
		return;
	// Chamfer distances run from voxel centre to voxel centre, so the first
	// voxel on either side of the skin reads one spacing where the skin (the
	// face between the two) lies half a spacing away. Moving every value half
	// the finest spacing towards zero puts the depths, and the interpolated
	// zero crossing, where the skin is.
	MemImage& image = *distances->mem(-1);
	const float half = static_cast<float>(0.5 * image.descriptor().spacing().minCoeff());
	auto* d = static_cast<float*>(image.data());
	for (uint64_t i = 0, n = image.descriptor().numberOfValues(); i < n; ++i)
		d[i] -= std::copysign(half, d[i]);
	distances->setMatrix(m_labelMap->matrix());
	m_distanceVolume = std::shared_ptr<SharedImageSet>(std::move(distances));
}

void ProbeDeformationAlgorithm::addBodyStatistics(Table& table) const
{
	// A map on the volume's grid but in another pose (moved with the patient,
	// say) is read where it lies in the world, as the distances are.
	std::unique_ptr<SharedImageSet> moved;
	const SharedImageSet* labels = m_labelMap;
	if (!m_labelMap->empty() && m_labelMap->mem(-1)->type() == UByte && !m_labelMap->matrix(-1).isApprox(m_volume.matrix(-1), 1e-12))
	{
		moved = labelsOnVolumeGrid(*m_labelMap, m_volume);
		labels = moved.get();
	}
	const std::vector<LabelStatistics> statistics = computeLabelStatisticsGPU(&m_volume, {labels});
	if (statistics.empty())
		return;
	const auto found = statistics.front().find(1);
	const Statistics body = found == statistics.front().end() ? Statistics() : found->second;
	const MemImage& image = *m_volume.mem(-1);
	const auto slices = static_cast<std::uint64_t>(image.slices());
	const Eigen::Vector3d spacing = image.descriptor().spacing();
	// Whole voxels per slice: the remainder of the division is dropped.
	const double area = static_cast<double>(body.count / slices) * (spacing.x() * 0.01 * spacing.y());
	const double height = spacing.z() * 0.1 * static_cast<double>(slices);
	TALVOREN_LOG(Log::Info, "") << "Mean axial body area " << area << " cm², volume height " << height << " cm, mean intensity " << body.mean;
	addValue(table, "Mean area", area);
	addValue(table, "Vol height", height);
	addValue(table, "Mean Int.", body.mean);
}

std::vector<FilesBesideResults::File> ProbeDeformationAlgorithm::filesBesideResults() const
{
	if (resultFilename.value().empty())
		return {};
	return {{"resultFilename", resultFilename.value()}};
}

void ProbeDeformationAlgorithm::compute()
{
	if (!m_labelMap)
		makeLabelMap();
	if (!m_labelMap)
	{
		// Without a label map there is no skin to measure against: nothing is
		// made, measured or written.
		Log::log(Log::Error, "", "No skin label map: " + m_missingLabelMapAdvice);
		setStatus(Error);
		return;
	}
	if (!m_distanceVolume)
		makeDistanceVolume();
	if (!m_distanceVolume)
	{
		// A map without both body and outside (all 0, or all 1) has no skin:
		// the distance model has said why; nothing is measured or written.
		Log::log(Log::Error, "", "The skin label map gives no skin to measure against (it needs voxels of 1, the body, and of 0); nothing was measured or written.");
		setStatus(Error);
		return;
	}

	Table table(false, true);
	addValue(table, "name", m_volume.name());
	addBodyStatistics(table);
	if (useLiverSeg)
		addLiverStatistics(table);
	if (!resultFilename.value().empty())
	{
		computeStatistics(&table, false);
		// A cancelled run appends no row: the table holds finished runs only.
		if (progress() && progress()->wasCanceled())
		{
			Log::log(Log::Warning, "", "The measurement was cancelled; no row was written to " + resultFilename.value() + ".");
			setStatus(Error);
			return;
		}
		std::string error;
		if (!table.write(resultFilename.value(), true, ';', &error))
		{
			Log::log(Log::Error, "", error);
			setStatus(Error);
			return;
		}
	}
	setStatus(Success);
}

void ProbeDeformationAlgorithm::addLiverStatistics(Table& table) const
{
	// The fusion test reads the sweep's fan: without a sweep (or frames)
	// there is no abdominal fusion to judge, and no liver is measured.
	if (!m_sweep || m_sweep->empty() || !isAbdominalFusion(*m_sweep, m_volume))
		return;
	std::unique_ptr<Algorithm> detection = FactoryRegistry::get().instantiateAlgorithm("Seg.LiverDetection", DataList{&m_volume});
	if (!detection)
		return;
	detection->compute();
	OwningDataList output = detection->takeOutput();
	const std::unique_ptr<SharedImageSet> liver = output.extractFirstImage();
	if (!liver || liver->empty())
		return;
	const Eigen::Vector3d centre = RegistrationInitAlgorithm::centerOfMass(*liver->get(-1));
	const Eigen::Vector4d inVolume = m_volume.matrixFromWorld(-1) * liver->matrixToWorld() * centre.homogeneous();
	const MemImage& image = *liver->mem(-1);
	if (image.type() == UByte)
	{
		const auto* v = static_cast<const std::uint8_t*>(image.data());
		const std::uint64_t n = image.descriptor().numberOfValues();
		std::uint64_t inside = 0;
		for (std::uint64_t i = 0; i < n; ++i)
			inside += v[i] != 0;
		const Eigen::Vector3d spacing = image.descriptor().spacing();
		const double litres = spacing.x() * 1e-6 * spacing.y() * spacing.z() * static_cast<double>(inside);
		TALVOREN_LOG(Log::Info, "") << "Liver volume " << litres << " liters";
		addValue(table, "Liver volume", litres);
	}
	addValue(table, "Liver Ctr X", inVolume.x());
	addValue(table, "Liver Ctr Y", inVolume.y());
	addValue(table, "Liver Ctr Z", inVolume.z());
}

OwningDataList ProbeDeformationAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_ownLabelMap)
	{
		list.add(std::move(m_ownLabelMap));
		m_labelMap = nullptr;
	}
	return list;
}

double ProbeDeformationAlgorithm::lookupSkinDistance(const MemImage& distances, double h, Eigen::Vector3d& q, Eigen::Vector3d* gradient)
{
	const ImageDescriptor& desc = distances.descriptor();
	const Eigen::Vector3d last = (desc.dimensions() - Eigen::Vector3i::Ones()).cast<double>().cwiseMax(0.0);
	auto onGrid = [&](const Eigen::Vector3d& point) -> Eigen::Vector3d { return desc.imageToPixel(point).cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last); };
	const Eigen::Vector3d u = desc.imageToPixel(q);
	const Eigen::Vector3d clamped = u.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last);
	const double d0 = distances.interpolatedValue(clamped);
	double d = d0;
	if (clamped != u)
	{
		// Beyond the grid the skin lies no nearer than at the border: the
		// distance grows by the way back onto the grid, on the border's side
		// of the skin (a point outside the body only gets farther from it).
		const Eigen::Vector3d border = desc.pixelToImage(clamped);
		const double beyond = (border - q).norm();
		d = d0 > 0.0 ? d0 + beyond : d0 - beyond;
		q = border;
	}
	if (gradient)
		for (int k = 0; k < 3; ++k)
		{
			Eigen::Vector3d step = q;
			step[k] += h;
			(*gradient)[k] = (distances.interpolatedValue(onGrid(step)) - d0) / h;
		}
	return d;
}

std::vector<double> ProbeDeformationAlgorithm::computeStatistics(Table* table, bool meanAbsolute) const
{
	if (!m_distanceVolume || m_distanceVolume->empty() || !m_sweep)
		return {};
	const int frames = m_sweep->size();
	if (frames == 0)
		return {100.0, 0.0};

	std::unique_ptr<FrameGeometry> converted;
	const FrameGeometry* geometry = &m_sweep->frameGeometry();
	if (geometry->coordinateSystem() != CoordinateSystem::Image)
	{
		// Called inside penalty evaluations: a geometry that cannot be put in
		// millimetres ends the measurement, not the caller.
		try
		{
			converted = geometry->convertTo(CoordinateSystem::Image);
		}
		catch (const std::runtime_error& e)
		{
			TALVOREN_LOG(Log::Error, "") << "The sweep's frame geometry cannot be expressed in millimetres (" << e.what()
			                             << "); no skin statistics.";
			return {};
		}
		if (converted)
			geometry = converted.get();
	}
	const bool linear = geometry->isLinear();
	const double sizeX = m_sweep->sizeX();
	const double sizeY = m_sweep->sizeY();
	// The centre of the probe's face: a convex fan's tip, the middle of a
	// linear fan's face (its offset, which need not be the frame's top edge:
	// a fan may start below it or lie to one side); otherwise the middle of
	// the frame's top edge.
	const FrameGeometryLinear* linearFan = geometry->asLinear();
	const Eigen::Vector2d probe = geometry->asConvex() || linearFan ? geometry->offset() : Eigen::Vector2d(0.0, -sizeY / 2.0);
	const double faceHalf = linearFan && linearFan->width() > 0.0 ? linearFan->width() / 2.0 : sizeX / 2.0;
	const Eigen::Vector2d ends[2] = {linearFan ? Eigen::Vector2d(probe.x() - faceHalf, probe.y()) : Eigen::Vector2d(-sizeX / 2.0, -sizeY / 2.0),
	                                 linearFan ? Eigen::Vector2d(probe.x() + faceHalf, probe.y()) : Eigen::Vector2d(sizeX / 2.0, -sizeY / 2.0)};

	const MemImage& distances = *m_distanceVolume->mem(-1);
	const double h = distances.descriptor().spacing().maxCoeff();
	// Points go into the distance volume's own coordinates; it carries the
	// label map's pose, the volume's for a label map made on its grid.
	const Eigen::Matrix4d worldToDistances = m_distanceVolume->matrixFromWorld(-1);
	const Eigen::Matrix3d distancesToWorld = m_distanceVolume->matrix(-1).topLeftCorner<3, 3>();
	auto into = [&](const Eigen::Matrix4d& frame, const Eigen::Vector2d& point) {
		return Eigen::Vector3d((worldToDistances * frame * Eigen::Vector4d(point.x(), point.y(), 0.0, 1.0)).head<3>());
	};

	// `faceCentres` holds the skin distance of each frame, taken at the face's
	// centre for every probe shape; `skin` adds a linear face's ends, which
	// only the penalty figure weighs (a face lying flat on the skin).
	std::vector<double> faceCentres, skin, xAngles, yAngles, zAngles;
	for (int i = 0; i < frames; ++i)
	{
		const Eigen::Matrix4d m = m_sweep->matrix(i);
		Eigen::Vector3d q = into(m, probe);
		Eigen::Vector3d g = Eigen::Vector3d::Zero();
		faceCentres.push_back(-lookupSkinDistance(distances, h, q, &g));
		skin.push_back(faceCentres.back());
		// The distance grows into the body, so its gradient points inwards;
		// the skin's normal points out of it.
		Eigen::Vector3d n = -(distancesToWorld * g);
		if (n.squaredNorm() > 0.0)
			n.normalize();
		const Eigen::Vector3d x = m.block<3, 1>(0, 0), y = m.block<3, 1>(0, 1), z = m.block<3, 1>(0, 2);
		xAngles.push_back(angle(x.dot(n)) - 90.0);
		yAngles.push_back(angle(-y.dot(n)));
		zAngles.push_back(angle(z.dot(n)) - 90.0);
		if (linear)
			for (const Eigen::Vector2d& end : ends)
			{
				Eigen::Vector3d e = into(m, end);
				skin.push_back(-lookupSkinDistance(distances, h, e));
			}
		if (table && i == (frames - 1) / 2)
		{
			const Eigen::Vector4d s = m_volume.matrixFromWorld(-1) * m.col(3);
			addValue(*table, "Sweep Ctr X", s.x());
			addValue(*table, "Sweep Ctr Y", s.y());
			addValue(*table, "Sweep Ctr Z", s.z());
		}
	}

	summarizeValues(table, "Skin D.", faceCentres, 0.0);
	const double figure = summarizeValues(nullptr, "Skin D.", skin, linear ? 5.0 : 20.0);
	summarizeValues(table, "X angle", xAngles, 0.0);
	const double meanY = summarizeValues(table, "Y angle", yAngles, 0.0);
	summarizeValues(table, "Z angle", zAngles, 0.0);
	if (!meanAbsolute)
		return {figure, meanY};
	double sum = 0.0;
	for (double d : skin)
		sum += std::abs(d);
	return {sum / static_cast<double>(skin.size()), meanY};
}

void ProbeDeformationAlgorithm::setEnabled(bool enabled, int mode)
{
	if (!enabled)
	{
		m_volume.setDeformation(nullptr, -1);
		return;
	}
	std::shared_ptr<GlProbeDeformation> deformation = std::dynamic_pointer_cast<GlProbeDeformation>(m_volume.deformation(-1));
	if (!m_distanceVolume)
		compute();
	if (!deformation)
	{
		deformation = std::make_shared<GlProbeDeformation>(m_distanceVolume);
		m_volume.setDeformation(deformation, -1);
	}
	else
		deformation->setDistanceVolume(m_distanceVolume);
	deformation->setMode(mode);
	if (m_sweep)
		deformation->setProbeParameters(m_sweep);
}

ParametricDeformation* ProbeDeformationAlgorithm::deformation() const
{
	return dynamic_cast<ParametricDeformation*>(m_volume.deformation(-1).get());
}

}    // namespace Talvoren::US
