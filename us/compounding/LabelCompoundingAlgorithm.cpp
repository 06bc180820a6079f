#include "us/compounding/LabelCompoundingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr const char* kLabelCompoundingAlgorithmCategory = "LabelCompounding";
// How many box voxels span one voxel of a reference grid along each axis.
constexpr double kLabelBoxRefinement = 3.0;

// Labels are sampled through normalised or float textures; 32-bit integer
// textures cannot be read by the reconstruction programs.
bool compoundablePixelType(int type)
{
	return type == PixelType::UByte || type == PixelType::Byte || type == PixelType::UShort || type == PixelType::Short ||
	       type == PixelType::Float;
}

// Each voxel of `grid` (placed by `pose`) takes the label of the nearest
// voxel of the volume, or 0 outside it.
std::unique_ptr<SharedImageSet> resampleNearest(SharedImageSet& volume, const ImageDescriptor& grid, const Eigen::Matrix4d& pose)
{
	const MemImage* source = volume.mem(0);
	if (!source)
		return nullptr;
	const ImageDescriptor& from = source->descriptor();
	auto target = std::shared_ptr<MemImage>(MemImage::create(grid));
	const size_t bytes = from.pixelSize();
	const auto* in = static_cast<const unsigned char*>(source->data());
	auto* out = static_cast<unsigned char*>(target->data());
	std::memset(out, 0, grid.byteSize());
	const Eigen::Vector3i dims = grid.dimensions();
	const Eigen::Vector3i fromDims = from.dimensions();
	const Eigen::Matrix4d toSource = from.imageToPixelMatrix() * volume.matrix(0).inverse() * pose * grid.pixelToImageMatrix();
	const Eigen::Matrix3d linear = toSource.block<3, 3>(0, 0);
	const Eigen::Vector3d offset = toSource.block<3, 1>(0, 3);
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
			for (int i = 0; i < dims.x(); ++i)
			{
				const Eigen::Vector3d at = linear * Eigen::Vector3d(i, j, k) + offset;
				const Eigen::Vector3i p = at.array().round().cast<int>();
				if ((p.array() < 0).any() || (p.array() >= fromDims.array()).any())
					continue;
				const size_t src = (static_cast<size_t>(p.z()) * fromDims.y() + p.y()) * fromDims.x() + p.x();
				const size_t dst = (static_cast<size_t>(k) * dims.y() + j) * dims.x() + i;
				std::memcpy(out + dst * bytes, in + src * bytes, bytes);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(target);
	set->setMatrix(pose, 0);
	return set;
}

}    // namespace

LabelCompoundingAlgorithm::LabelCompoundingAlgorithm(SharedImageSet& labels, UltrasoundSweep* sweep, const SharedImageSet* reference)
    : m_labels(labels)
    , m_sweep(sweep)
    , m_reference(reference)
{
}

LabelCompoundingAlgorithm::~LabelCompoundingAlgorithm() = default;

bool LabelCompoundingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 1 || data.size() > 3)
		return false;
	SharedImageSet* labels = data.getImage(Data::ImageSet, Data::Label);
	if (!labels)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound));
	const SharedImageSet* reference = data.getImage(Data::SingleVolume, Data::Ultrasound);
	if (data.size() != 1 + (sweep ? 1 : 0) + (reference ? 1 : 0))
		return false;
	if (sweep)
	{
		if (sweep->size() != labels->size())
			return false;
	}
	else
	{
		if (labels->size() < 2)
			return false;
		const Eigen::Matrix4d first = labels->matrix(0);
		bool posed = false;
		for (int i = 1; i < labels->size() && !posed; ++i)
			posed = labels->matrix(i) != first;
		if (!posed)
			return false;
	}
	if (out)
		*out = new LabelCompoundingAlgorithm(*labels, sweep, reference);
	return true;
}

void LabelCompoundingAlgorithm::compute()
{
	m_output.reset();
	setStatus(Error);
	try
	{
		setStatus(run());
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, kLabelCompoundingAlgorithmCategory, "Label compounding failed: {}", e.what());
		m_output.reset();
		setStatus(Error);
	}
}

int LabelCompoundingAlgorithm::run()
{
	if (m_labels.empty())
	{
		Log::log(Log::Error, kLabelCompoundingAlgorithmCategory, "There are no label images to compound.");
		return IncompleteInput;
	}
	if (m_sweep && m_sweep->size() != m_labels.size())
	{
		Log::logf(Log::Error, kLabelCompoundingAlgorithmCategory, "The sweep has {} frames but there are {} label images.", m_sweep->size(), m_labels.size());
		return InvalidInput;
	}
	const ImageDescriptor& first = m_labels.img(0)->descriptor();
	if (!compoundablePixelType(first.pixelType()))
	{
		Log::logf(Log::Error, kLabelCompoundingAlgorithmCategory, "Label images of pixel type {} cannot be compounded.", first.pixelType());
		return InvalidInput;
	}

	// The temporary sweep shares the label images, and a tracked set writes
	// its poses into its images; the labels get their own poses back.
	struct PoseRestore
	{
		SharedImageSet& labels;
		std::vector<Eigen::Matrix4d> poses;
		~PoseRestore()
		{
			for (int i = 0; i < labels.size(); ++i)
				labels.get(i)->setMatrix(poses[static_cast<size_t>(i)]);
		}
	} restore{m_labels, {}};
	for (int i = 0; i < m_labels.size(); ++i)
		restore.poses.push_back(m_labels.get(i)->matrix());

	UltrasoundSweep frames;
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < m_labels.size(); ++i)
		frames.add(m_labels.getShared(i));
	const SharedImageSet& poses = m_sweep ? static_cast<const SharedImageSet&>(*m_sweep) : m_labels;
	for (int i = 0; i < frames.size(); ++i)
		tracking->add(poses.matrixToWorld(i));
	frames.setUseTracking(frames.addTracking(std::move(tracking)));
	Selection selection = m_labels.selection();
	if (selection.isNone())
		selection.setAll(m_labels.size());
	frames.setSelection(selection);

	GlSweepCompounding compounding(frames);
	compounding.setMode(GlSweepCompounding::GPU_NEAREST);

	ImageDescriptor referenceGrid;
	if (m_reference)
	{
		const SharedImage* grid = m_reference->get(-1);
		if (!grid)
		{
			Log::log(Log::Error, kLabelCompoundingAlgorithmCategory, "The reference holds no volume.");
			return InvalidInput;
		}
		// The reference's grid, in the labels' own pixel type: label values
		// written into another type would be rescaled into other classes.
		referenceGrid = grid->descriptor();
		referenceGrid.setPixelType(first.pixelType());
		referenceGrid.setChannels(first.channels());
		referenceGrid.setShiftScale(first.shift(), first.scale());
		// The labels are compounded in a box of their own and then sampled onto
		// the grid. Compounding into the grid directly would stack its layers
		// along the grid's slices, which cut nothing of frames lying parallel
		// to them, and would need cubic voxels. The box is finer than the grid:
		// at the grid's own spacing, nearest sampling from one grid onto the
		// other moved every label by the grids' offset, up to half a voxel
		// along each axis, and a thin band of labels slid off its place.
		compounding.setSpacing(referenceGrid.spacing().minCoeff() / kLabelBoxRefinement);
		compounding.setMemoryLimit(512);
	}

	compounding.compute();
	const int status = compounding.status();
	if (status != Success)
		return status;    // the compounding said why
	m_output = compounding.takeOutput().extractFirstImage();
	if (m_output && m_reference)
		m_output = resampleNearest(*m_output, referenceGrid, m_reference->matrix(-1));
	if (!m_output)
	{
		Log::log(Log::Error, kLabelCompoundingAlgorithmCategory, "The compounding produced no label volume.");
		return Error;
	}
	m_output->setModality(Data::Label);
	return Success;
}

OwningDataList LabelCompoundingAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::US
