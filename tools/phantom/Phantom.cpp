#include "tools/phantom/Phantom.h"

#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::Tools {

namespace {

// Grey values of the tissues, as a scanner with a 60 dB display range shows them.
constexpr double displayRange = 60.0;
constexpr double gel = 4.0;
constexpr double skin = 175.0;
constexpr double fat = 60.0;
constexpr double fascia = 205.0;
constexpr double muscle = 110.0;
constexpr double bone = 240.0;
constexpr double shadow = 18.0;
constexpr double vessel = 6.0;
constexpr double inclusion = 215.0;
constexpr double lesion = 38.0;

double distanceToLine(const Eigen::Vector3d& p, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction)
{
	const Eigen::Vector3d d = p - origin;
	return (d - d.dot(direction) * direction).norm();
}

}    // namespace

Geometry::AlignedBox Phantom::domain()
{
	return Geometry::AlignedBox(Eigen::Vector3d(-48.0, -8.0, -36.0), Eigen::Vector3d(48.0, 58.0, 36.0));
}

Phantom::Tissue Phantom::tissue(const Eigen::Vector3d& p) const
{
	const double x = p.x();
	const double y = p.y();
	const double z = p.z();
	if (y < 0.0)
		return Tissue::Gel;
	if (y < 1.2)
		return Tissue::Skin;

	// Nothing passes the bone: its echo is a thin line from the surface down,
	// the shadow below it.
	const double top = boneTop(x, z);
	if (y >= top + boneEchoThickness)
		return Tissue::Shadow;
	if (y >= top)
		return Tissue::Bone;

	const double fatBottom = fasciaTop(x, z);
	if (y < fatBottom)
		return Tissue::Fat;
	if (y < fatBottom + fasciaThickness)
		return Tissue::Fascia;

	static const Eigen::Vector3d vesselAxis = Eigen::Vector3d(0.3, 0.08, 1.0).normalized();
	if (distanceToLine(p, Eigen::Vector3d(-13.0, 23.0, 0.0), vesselAxis) < 4.5)
		return Tissue::Vessel;
	if ((p - Eigen::Vector3d(13.0, 31.0, 6.0)).norm() < 7.0)
		return Tissue::Inclusion;
	if ((p - Eigen::Vector3d(-3.0, 38.0, -12.0)).norm() < 5.0)
		return Tissue::Lesion;
	return Tissue::Muscle;
}

double Phantom::fasciaTop(double x, double z) const
{
	// The fat's lower border undulates across and along.
	return m_shape.fatDepth + 1.5 * std::sin(x / 9.0) + 0.8 * std::cos(z / 11.0);
}

double Phantom::boneTop(double x, double z) const
{
	// The bone surface slopes gently across and along.
	return m_shape.boneDepth + m_shape.boneSlopeAcross * x + m_shape.boneSlopeAlong * z;
}

bool Phantom::holdsBoneEcho(const Eigen::Vector3d& p, double footprint) const
{
	if (footprint <= 0.0)
		return tissue(p) == Tissue::Bone;
	// Any pixel the line passes through holds its echo.
	const double top = boneTop(p.x(), p.z());
	return p.y() + 0.5 * footprint > top && p.y() - 0.5 * footprint < top + boneEchoThickness;
}

bool Phantom::holdsFasciaEcho(const Eigen::Vector3d& p, double footprint) const
{
	if (footprint <= 0.0)
		return tissue(p) == Tissue::Fascia;
	const double top = fasciaTop(p.x(), p.z());
	if (!(p.y() + 0.5 * footprint > top && p.y() - 0.5 * footprint < top + fasciaThickness))
		return false;
	// Where the bone rises into the fat no fascia lies between them.
	return tissue(Eigen::Vector3d(p.x(), top + 0.5 * fasciaThickness, p.z())) == Tissue::Fascia;
}

double Phantom::echogenicity(const Eigen::Vector3d& p, double footprint) const
{
	if (footprint <= 0.0)
		return echogenicity(p);
	// The echo lines are thinner than most pixels. A pixel that holds part
	// of one shows the echo power of each depth span it holds, log-compressed
	// as a scanner's display is: an interface reflects so much more than
	// tissue scatters that a pixel the line only grazes is still bright, so
	// no column misses the line and none shows it thicker than a pixel or two.
	const double low = p.y() - 0.5 * footprint;
	const double high = p.y() + 0.5 * footprint;
	double cuts[6] = {low, 0.0, 0.0, 0.0, 0.0, high};
	int count = 1;
	bool holdsLine = false;
	const double tops[2] = {boneTop(p.x(), p.z()), fasciaTop(p.x(), p.z())};
	const double thicknesses[2] = {boneEchoThickness, fasciaThickness};
	for (int l = 0; l < 2; ++l)
	{
		if (!(high > tops[l] && low < tops[l] + thicknesses[l]))
			continue;
		holdsLine = true;
		for (double edge : {tops[l], tops[l] + thicknesses[l]})
			if (edge > low && edge < high)
				cuts[count++] = edge;
	}
	if (!holdsLine)
		return echogenicity(p);
	cuts[count++] = high;
	std::sort(cuts, cuts + count);
	const auto power = [](double grey) { return std::pow(10.0, grey * displayRange / 255.0 / 10.0); };
	double sum = 0.0;
	for (int k = 0; k + 1 < count; ++k)
	{
		const double span = cuts[k + 1] - cuts[k];
		if (span > 0.0)
			sum += span / footprint * power(echogenicity(Eigen::Vector3d(p.x(), 0.5 * (cuts[k] + cuts[k + 1]), p.z())));
	}
	return 255.0 / displayRange * 10.0 * std::log10(sum);
}

double Phantom::echogenicity(const Eigen::Vector3d& p) const
{
	switch (tissue(p))
	{
	case Tissue::Gel: return gel;
	case Tissue::Skin: return skin;
	case Tissue::Fat: return fat;
	case Tissue::Fascia: return fascia;
	case Tissue::Muscle: return muscle;
	case Tissue::Bone: return bone;
	case Tissue::Shadow: return shadow;
	case Tissue::Vessel: return vessel;
	case Tissue::Inclusion: return inclusion;
	case Tissue::Lesion: return lesion;
	}
	return muscle;
}

int Phantom::mediumOf(Tissue tissue)
{
	// Numbers of the simulation's built-in media; the bone's shadow is bone.
	switch (tissue)
	{
	case Tissue::Gel: return 4;        // Water
	case Tissue::Skin:
	case Tissue::Fascia: return 12;    // Soft Tissue
	case Tissue::Fat: return 3;
	case Tissue::Muscle: return 8;
	case Tissue::Bone:
	case Tissue::Shadow: return 13;
	case Tissue::Vessel: return 7;       // Blood
	case Tissue::Inclusion: return 11;   // Liver
	case Tissue::Lesion: return 16;      // Brain Tumor
	}
	return 8;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseMedia(double spacing, const Eigen::Matrix4d& phantomToWorld) const
{
	auto set = sample(spacing, phantomToWorld, [this](const Eigen::Vector3d& p) { return static_cast<unsigned char>(mediumOf(tissue(p))); });
	set->setModality(Data::Label);
	set->setName("Phantom tissues");
	auto labels = std::make_unique<LabelDataComponent>();
	const Tissue all[] = {Tissue::Gel, Tissue::Skin, Tissue::Fat, Tissue::Fascia, Tissue::Muscle, Tissue::Bone, Tissue::Vessel, Tissue::Inclusion, Tissue::Lesion};
	for (Tissue t : all)
	{
		const int medium = mediumOf(t);
		labels->setLabel(medium, {US::AcousticTissueParameters(static_cast<US::Medium>(medium)).name, Eigen::Vector4d(1.0, 1.0, 1.0, 1.0)});
	}
	set->components().add(std::move(labels));
	return set;
}

int Phantom::hounsfieldOf(Tissue tissue)
{
	switch (tissue)
	{
	// A CT has no coupling gel: above the skin it sees the air the probe
	// leaves, so its strongest edge near the surface is the skin's upper
	// border, where the frames' echo starts.
	case Tissue::Gel: return -1000;
	case Tissue::Skin: return 40;
	case Tissue::Fat: return -100;
	case Tissue::Fascia: return 60;
	case Tissue::Muscle: return 45;
	case Tissue::Bone:
	case Tissue::Shadow: return 1200;    // a CT sees the whole bone, not the ultrasound's shadow
	case Tissue::Vessel: return 40;
	case Tissue::Inclusion: return 70;
	case Tissue::Lesion: return 30;
	}
	return 0;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseHounsfield(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift) const
{
	// Sampled as tissue numbers first, then written as Hounsfield units.
	auto tissues = sample(spacing, phantomToWorld, [this](const Eigen::Vector3d& p) { return static_cast<unsigned char>(tissue(p)); }, gridShift);
	const MemImage& in = *tissues->mem(0);
	ImageDescriptor descriptor = in.descriptor();
	descriptor.setPixelType(Short);
	std::shared_ptr<MemImage> ct = MemImage::create(descriptor);
	const auto* from = static_cast<const unsigned char*>(in.data());
	auto* to = static_cast<int16_t*>(ct->data());
	for (uint64_t k = 0; k < descriptor.numberOfValues(); ++k)
		to[k] = static_cast<int16_t>(hounsfieldOf(static_cast<Tissue>(from[k])));
	auto set = std::make_unique<SharedImageSet>();
	set->add(ct);
	set->setMatrix(tissues->matrix(0), 0);
	set->setModality(Data::CT);
	set->setName("Phantom CT");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseBody(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift) const
{
	auto set = sample(spacing, phantomToWorld, [this](const Eigen::Vector3d& p) { return static_cast<unsigned char>(tissue(p) == Tissue::Gel ? 0 : 1); },
	                  gridShift);
	set->setModality(Data::Label);
	set->setName("Phantom body");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseAnatomy(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift) const
{
	auto set = sample(
	    spacing, phantomToWorld,
	    [this](const Eigen::Vector3d& p) {
		    const Tissue t = tissue(p);
		    return static_cast<unsigned char>(t == Tissue::Bone || t == Tissue::Shadow ? 1 : 0);
	    },
	    gridShift);
	set->setModality(Data::Label);
	set->setName("Phantom anatomy");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasterise(double spacing, const Eigen::Matrix4d& phantomToWorld) const
{
	return sample(spacing, phantomToWorld,
	              [this, spacing](const Eigen::Vector3d& p) { return static_cast<unsigned char>(std::lround(std::clamp(echogenicity(p, spacing), 0.0, 255.0))); });
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseSeen(double spacing, const Eigen::Matrix4d& phantomToWorld,
                                                      const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& seenFrom) const
{
	return sample(spacing, phantomToWorld, [&](const Eigen::Vector3d& p) {
		return static_cast<unsigned char>(std::lround(std::clamp(echogenicity(seenFrom(p), spacing), 0.0, 255.0)));
	});
}

std::unique_ptr<SharedImageSet> Phantom::sample(double spacing, const Eigen::Matrix4d& phantomToWorld, const std::function<unsigned char(const Eigen::Vector3d&)>& value,
                                                const Eigen::Vector3d& gridShift) const
{
	const Geometry::AlignedBox box = domain();
	const Eigen::Vector3d extent = box.extent();
	const Eigen::Vector3i dims = (extent / spacing).array().floor().cast<int>() + 1;
	ImageDescriptor descriptor(5121, dims, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	auto* voxels = static_cast<unsigned char*>(image->data());
	// Voxel centres are laid out symmetrically about the domain's centre.
	const Eigen::Vector3d first = box.center() + gridShift - 0.5 * spacing * (dims.cast<double>() - Eigen::Vector3d::Ones());
#pragma omp parallel for schedule(static)
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
			for (int i = 0; i < dims.x(); ++i)
				voxels[image->index(i, j, k)] = value(first + spacing * Eigen::Vector3d(i, j, k));

	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	toCentre.block<3, 1>(0, 3) = box.center() + gridShift;
	set->setMatrix(phantomToWorld * toCentre, 0);
	set->setName("Phantom");
	return set;
}

}    // namespace Talvoren::Tools
