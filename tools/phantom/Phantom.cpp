#include "tools/phantom/Phantom.h"

#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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

// The round structures inside the muscle: the vessel (a cylinder about an
// oblique axis), the inclusion and the lesion (balls).
constexpr double vesselOrigin[3] = {-13.0, 23.0, 0.0};
constexpr double vesselRadius = 4.5;
constexpr double inclusionCentre[3] = {13.0, 31.0, 6.0};
constexpr double inclusionRadius = 7.0;
constexpr double lesionCentre[3] = {-3.0, 38.0, -12.0};
constexpr double lesionRadius = 5.0;

const Eigen::Vector3d& vesselAxis()
{
	static const Eigen::Vector3d axis = Eigen::Vector3d(0.3, 0.08, 1.0).normalized();
	return axis;
}

Eigen::Vector3d point(const double (&v)[3])
{
	return Eigen::Vector3d(v[0], v[1], v[2]);
}

/// Whether a point lies in the vessel (0), the inclusion (1) or the lesion
/// (2); the muscle holds them in that order of precedence.
bool inRound(int structure, const Eigen::Vector3d& p)
{
	switch (structure)
	{
	case 0: return distanceToLine(p, point(vesselOrigin), vesselAxis()) < vesselRadius;
	case 1: return (p - point(inclusionCentre)).norm() < inclusionRadius;
	default: return (p - point(lesionCentre)).norm() < lesionRadius;
	}
}

constexpr Phantom::Tissue roundTissues[3] = {Phantom::Tissue::Vessel, Phantom::Tissue::Inclusion, Phantom::Tissue::Lesion};

/// How far the cheap tests below widen and narrow each structure (mm): far
/// more than the rounding of either side, so that a point they rule out lies
/// well outside the structure and one they rule in well inside.
constexpr double roundMargin = 1e-3;

/// What lies at a point of the muscle layer: the vessel, the inclusion, the
/// lesion or the muscle around them. A point's squared distance from each
/// structure in plain arithmetic settles all but the points within
/// `roundMargin` of its surface; those take the exact test.
Phantom::Tissue inMuscle(double x, double y, double z)
{
	const Eigen::Vector3d& axis = vesselAxis();
	double squared[3];
	{
		const double dx = x - vesselOrigin[0], dy = y - vesselOrigin[1], dz = z - vesselOrigin[2];
		const double along = dx * axis.x() + dy * axis.y() + dz * axis.z();
		squared[0] = dx * dx + dy * dy + dz * dz - along * along;
	}
	{
		const double dx = x - inclusionCentre[0], dy = y - inclusionCentre[1], dz = z - inclusionCentre[2];
		squared[1] = dx * dx + dy * dy + dz * dz;
	}
	{
		const double dx = x - lesionCentre[0], dy = y - lesionCentre[1], dz = z - lesionCentre[2];
		squared[2] = dx * dx + dy * dy + dz * dz;
	}
	constexpr double radii[3] = {vesselRadius, inclusionRadius, lesionRadius};
	for (int s = 0; s < 3; ++s)
	{
		const double inner = radii[s] - roundMargin, outer = radii[s] + roundMargin;
		if (squared[s] < inner * inner || (squared[s] < outer * outer && inRound(s, Eigen::Vector3d(x, y, z))))
			return roundTissues[s];
	}
	return Phantom::Tissue::Muscle;
}

/// Where a row of points at (y, z) (phantom coordinates) meets the round
/// structures, so that the exact tests of `inRound` run only at their
/// borders. The stretches of x are widened (`outer`) and narrowed (`inner`)
/// by `margin`, far more than the rounding of either side: a point outside
/// `outer` lies well outside the structure, one inside `inner` well inside.
class RoundRow
{
public:
	static constexpr double margin = roundMargin;

	/// A row that holds no round structure.
	RoundRow() = default;
	/// The row at (y, z). With a `reach` above 0 the row serves points up to
	/// that far above or below it: its stretches hold every x at which such a
	/// point may lie inside, and none is known to be inside.
	RoundRow(double y, double z, double reach)
	{
		{
			// The squared distance from the vessel's axis is a quadratic in x.
			const Eigen::Vector3d& axis = vesselAxis();
			const double ax = axis.x();
			const double dy = y - vesselOrigin[1], dz = z - vesselOrigin[2];
			const double s = dy * axis.y() + dz * axis.z();
			const double quadratic = 1.0 - ax * ax;
			const auto stretch = [&](double r, double widen, double* to) {
				const double discriminant = ax * s * ax * s - quadratic * (dy * dy + dz * dz - s * s - r * r);
				if (discriminant < 0.0)
					return;
				const double root = std::sqrt(discriminant);
				to[0] = vesselOrigin[0] + (ax * s - root) / quadratic - widen;
				to[1] = vesselOrigin[0] + (ax * s + root) / quadratic + widen;
			};
			stretch(vesselRadius + reach + margin, margin, m_outer[0]);
			if (reach == 0.0)
				stretch(vesselRadius - margin, -margin, m_inner[0]);
		}
		const double* centres[2] = {inclusionCentre, lesionCentre};
		const double radii[2] = {inclusionRadius, lesionRadius};
		for (int b = 0; b < 2; ++b)
		{
			const double dy = y - centres[b][1], dz = z - centres[b][2];
			const auto stretch = [&](double r, double widen, double* to) {
				const double rest = r * r - dy * dy - dz * dz;
				if (rest < 0.0)
					return;
				const double half = std::sqrt(rest) + widen;
				to[0] = centres[b][0] - half;
				to[1] = centres[b][0] + half;
			};
			stretch(radii[b] + reach + margin, margin, m_outer[b + 1]);
			if (reach == 0.0)
				stretch(radii[b] - margin, -margin, m_inner[b + 1]);
		}
		for (int s = 0; s < 3; ++s)
			m_any = m_any || m_outer[s][0] <= m_outer[s][1];
	}

	/// The tissue at (x, y, z) of the muscle layer, `y` the row's or, for a
	/// row with a reach, within it.
	Phantom::Tissue inMuscle(double x, double y, double z) const
	{
		if (!m_any)
			return Phantom::Tissue::Muscle;
		for (int s = 0; s < 3; ++s)
			if (x >= m_outer[s][0] && x <= m_outer[s][1] &&
			    ((x >= m_inner[s][0] && x <= m_inner[s][1]) || inRound(s, Eigen::Vector3d(x, y, z))))
				return roundTissues[s];
		return Phantom::Tissue::Muscle;
	}

private:
	// Empty stretches run from 1 to 0.
	double m_outer[3][2] = {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}};
	double m_inner[3][2] = {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}};
	bool m_any = false;
};

/// The tissue at (x, y, z), whose column's bone and fat borders
/// (`Phantom::boneTop`, `Phantom::fasciaTop`) are known and `round` the row
/// through it (none: not known): what `Phantom::tissue` finds there.
Phantom::Tissue inColumn(double x, double y, double z, double top, double fatBottom, const RoundRow* round)
{
	if (y < 0.0)
		return Phantom::Tissue::Gel;
	if (y < 1.2)
		return Phantom::Tissue::Skin;
	if (y >= top + Phantom::boneEchoThickness)
		return Phantom::Tissue::Shadow;
	if (y >= top)
		return Phantom::Tissue::Bone;
	if (y < fatBottom)
		return Phantom::Tissue::Fat;
	if (y < fatBottom + Phantom::fasciaThickness)
		return Phantom::Tissue::Fascia;
	return round ? round->inMuscle(x, y, z) : inMuscle(x, y, z);
}

/// Whether a point within `reach` of `centre` may lie in a round structure.
bool nearRound(const Eigen::Vector3d& centre, double reach)
{
	const double margin = RoundRow::margin;
	return distanceToLine(centre, point(vesselOrigin), vesselAxis()) < vesselRadius + reach + margin ||
	       (centre - point(inclusionCentre)).norm() < inclusionRadius + reach + margin ||
	       (centre - point(lesionCentre)).norm() < lesionRadius + reach + margin;
}

double greyOf(Phantom::Tissue tissue)
{
	switch (tissue)
	{
	case Phantom::Tissue::Gel: return gel;
	case Phantom::Tissue::Skin: return skin;
	case Phantom::Tissue::Fat: return fat;
	case Phantom::Tissue::Fascia: return fascia;
	case Phantom::Tissue::Muscle: return muscle;
	case Phantom::Tissue::Bone: return bone;
	case Phantom::Tissue::Shadow: return shadow;
	case Phantom::Tissue::Vessel: return vessel;
	case Phantom::Tissue::Inclusion: return inclusion;
	case Phantom::Tissue::Lesion: return lesion;
	}
	return muscle;
}

/// `Phantom::echogenicity(p, footprint)` (a footprint above 0) with the
/// column's bone and fat borders known; `tissueAt(y)` is the tissue at depth
/// y of the same column.
template <class TissueAt>
double echogenicityInColumn(double y, double footprint, double boneTop, double fatBottom, const TissueAt& tissueAt)
{
	// The echo lines are thinner than most pixels. A pixel that holds part
	// of one shows the echo power of each depth span it holds, log-compressed
	// as a scanner's display is: an interface reflects so much more than
	// tissue scatters that a pixel the line only grazes is still bright, so
	// no column misses the line and none shows it thicker than a pixel or two.
	const double low = y - 0.5 * footprint;
	const double high = y + 0.5 * footprint;
	double cuts[6] = {low, 0.0, 0.0, 0.0, 0.0, high};
	int count = 1;
	bool holdsLine = false;
	const double tops[2] = {boneTop, fatBottom};
	const double thicknesses[2] = {Phantom::boneEchoThickness, Phantom::fasciaThickness};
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
		return greyOf(tissueAt(y));
	cuts[count++] = high;
	std::sort(cuts, cuts + count);
	const auto power = [](double grey) { return std::pow(10.0, grey * displayRange / 255.0 / 10.0); };
	double sum = 0.0;
	for (int k = 0; k + 1 < count; ++k)
	{
		const double span = cuts[k + 1] - cuts[k];
		if (span > 0.0)
			sum += span / footprint * power(greyOf(tissueAt(0.5 * (cuts[k] + cuts[k + 1]))));
	}
	return 255.0 / displayRange * 10.0 * std::log10(sum);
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
	return inMuscle(x, y, z);
}

double Phantom::fasciaTop(double x, double z) const
{
	// The fat's lower border undulates across and along.
	return m_shape.fatDepth + 1.5 * std::sin(x / 9.0) + 0.8 * std::cos(z / 11.0);
}

double Phantom::boneTop(double x, double z) const
{
	// The bone surface slopes gently across and along; its relief, if any,
	// rises from that plane.
	const double plane = m_shape.boneDepth + m_shape.boneSlopeAcross * x + m_shape.boneSlopeAlong * z;
	if (m_shape.boneRelief == 0.0)
		return plane;
	return plane - boneRelief(x, z);
}

double Phantom::boneRelief(double x, double z) const
{
	if (m_shape.boneRelief == 0.0)
		return 0.0;
	// Each family of ridges rises from 0 between them to 1 on their crests;
	// the crests of both meet at the phantom's centre.
	constexpr double twoPi = 6.283185307179586;
	const double across = 0.5 * (1.0 + std::cos(twoPi * x / reliefPeriodAcross));
	const double along = 0.5 * (1.0 + std::cos(twoPi * z / reliefPeriodAlong));
	return m_shape.boneRelief * (0.45 * across + 0.25 * along + 0.30 * across * along);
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
	const double top = boneTop(p.x(), p.z()), fatBottom = fasciaTop(p.x(), p.z());
	return echogenicityInColumn(p.y(), footprint, top, fatBottom, [&](double y) { return inColumn(p.x(), y, p.z(), top, fatBottom, nullptr); });
}

double Phantom::echogenicity(const Eigen::Vector3d& p) const
{
	return greyOf(tissue(p));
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
	auto set = sampleByColumn(spacing, phantomToWorld, Eigen::Vector3d::Zero(), 0.0,
	                          [](double x, double y, double z, double top, double fatBottom, const RoundRow& round) {
		                          return static_cast<unsigned char>(mediumOf(inColumn(x, y, z, top, fatBottom, &round)));
	                          });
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
	// A CT's voxel holds the mean attenuation of the volume it covers, not
	// the tissue at its centre: where an interface crosses a voxel the voxel
	// takes the share of each side, so the edge lies where the interface
	// does, whatever the grid's phase. Point samples would put it on the
	// nearest voxel border instead, a staircase that moves with the grid.
	//
	// The Hounsfield values are first read on the lattice of half-voxel
	// steps (each voxel's corners, edge and face midpoints and centre). A
	// voxel whose 27 lattice points agree holds a single value: the
	// phantom's thin structures are sheets that separate two others (the
	// skin, the fascia, the bone's echo) and so cross the lattice wherever
	// they cross a voxel, and its round ones are several millimetres wide.
	// Every other voxel is the mean of `partialVolumeSamples`³ points spread
	// evenly through it.
	const Grid grid = gridOf(spacing, gridShift);
	const Eigen::Vector3i& dims = grid.dims;
	ImageDescriptor descriptor(Short, dims, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<MemImage> ct = MemImage::create(descriptor);
	auto* voxels = static_cast<int16_t*>(ct->data());

	//
	// Both passes read each column's bone and fat borders once (they depend
	// on x and z only) and run the round structures' exact tests only near
	// them: the points and the tests are those of `tissue`, so are the values.
	const Eigen::Vector3i lattice = 2 * dims + Eigen::Vector3i::Ones();
	const Eigen::Vector3d latticeFirst = grid.first - Eigen::Vector3d::Constant(0.5 * spacing);
	const double halfSpacing = 0.5 * spacing;
	const auto latticeCoordinate = [&](int axis, int i) { return latticeFirst[axis] + halfSpacing * double(i); };
	std::vector<int16_t> onLattice(size_t(lattice.x()) * size_t(lattice.y()) * size_t(lattice.z()));
	const auto latticeIndex = [&](int i, int j, int k) { return (size_t(k) * size_t(lattice.y()) + size_t(j)) * size_t(lattice.x()) + size_t(i); };
#pragma omp parallel
	{
		std::vector<double> tops(size_t(lattice.x())), fatBottoms(size_t(lattice.x()));
#pragma omp for schedule(static)
		for (int k = 0; k < lattice.z(); ++k)
		{
			const double z = latticeCoordinate(2, k);
			for (int i = 0; i < lattice.x(); ++i)
			{
				const double x = latticeCoordinate(0, i);
				tops[size_t(i)] = boneTop(x, z);
				fatBottoms[size_t(i)] = fasciaTop(x, z);
			}
			for (int j = 0; j < lattice.y(); ++j)
			{
				const double y = latticeCoordinate(1, j);
				const RoundRow round(y, z, 0.0);
				int16_t* out = &onLattice[latticeIndex(0, j, k)];
				for (int i = 0; i < lattice.x(); ++i)
				{
					const double x = latticeCoordinate(0, i);
					out[i] = static_cast<int16_t>(hounsfieldOf(inColumn(x, y, z, tops[size_t(i)], fatBottoms[size_t(i)], &round)));
				}
			}
		}
	}

	// The partial-volume samples of voxel (i, j, k) lie at
	// `corner + step * (a, b, c)`; a column of voxels shares its samples'
	// columns, whose borders are read when one of its voxels needs them.
	constexpr int n = partialVolumeSamples;
	const double step = spacing / n;
	const double toFirstSample = 0.5 * spacing - 0.5 * step;
	const double reach = std::sqrt(3.0) * halfSpacing;
#pragma omp parallel
	{
		std::vector<double> tops(size_t(n * n)), fatBottoms(size_t(n * n));
#pragma omp for schedule(dynamic, 1)
		for (int k = 0; k < dims.z(); ++k)
			for (int i = 0; i < dims.x(); ++i)
			{
				bool columnRead = false;
				const double cornerX = (grid.first.x() + spacing * double(i)) - toFirstSample;
				const double cornerZ = (grid.first.z() + spacing * double(k)) - toFirstSample;
				for (int j = 0; j < dims.y(); ++j)
				{
					const int16_t first = onLattice[latticeIndex(2 * i, 2 * j, 2 * k)];
					bool uniform = true;
					for (int c = 0; c < 3 && uniform; ++c)
						for (int b = 0; b < 3 && uniform; ++b)
						{
							const int16_t* row = &onLattice[latticeIndex(2 * i, 2 * j + b, 2 * k + c)];
							uniform = row[0] == first && row[1] == first && row[2] == first;
						}
					if (uniform)
					{
						voxels[ct->index(i, j, k)] = first;
						continue;
					}
					if (!columnRead)
					{
						for (int c = 0; c < n; ++c)
							for (int a = 0; a < n; ++a)
							{
								const double x = cornerX + step * double(a), z = cornerZ + step * double(c);
								tops[size_t(c * n + a)] = boneTop(x, z);
								fatBottoms[size_t(c * n + a)] = fasciaTop(x, z);
							}
						columnRead = true;
					}
					const double cornerY = (grid.first.y() + spacing * double(j)) - toFirstSample;
					const bool near = nearRound(grid.first + spacing * Eigen::Vector3d(i, j, k), reach);
					long sum = 0;
					for (int c = 0; c < n; ++c)
					{
						const double z = cornerZ + step * double(c);
						for (int b = 0; b < n; ++b)
						{
							const double y = cornerY + step * double(b);
							const RoundRow round = near ? RoundRow(y, z, 0.0) : RoundRow();
							for (int a = 0; a < n; ++a)
							{
								const double x = cornerX + step * double(a);
								sum += hounsfieldOf(inColumn(x, y, z, tops[size_t(c * n + a)], fatBottoms[size_t(c * n + a)], &round));
							}
						}
					}
					voxels[ct->index(i, j, k)] = static_cast<int16_t>(std::lround(double(sum) / double(n * n * n)));
				}
			}
	}

	auto set = std::make_unique<SharedImageSet>();
	set->add(ct);
	set->setMatrix(phantomToWorld * grid.toCentre, 0);
	set->setModality(Data::CT);
	set->setName("Phantom CT");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseBody(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift) const
{
	auto set = sampleByColumn(spacing, phantomToWorld, gridShift, 0.0, [](double x, double y, double z, double top, double fatBottom, const RoundRow& round) {
		return static_cast<unsigned char>(inColumn(x, y, z, top, fatBottom, &round) == Tissue::Gel ? 0 : 1);
	});
	set->setModality(Data::Label);
	set->setName("Phantom body");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseAnatomy(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift) const
{
	auto set = sampleByColumn(spacing, phantomToWorld, gridShift, 0.0, [](double x, double y, double z, double top, double fatBottom, const RoundRow& round) {
		const Tissue t = inColumn(x, y, z, top, fatBottom, &round);
		return static_cast<unsigned char>(t == Tissue::Bone || t == Tissue::Shadow ? 1 : 0);
	});
	set->setModality(Data::Label);
	set->setName("Phantom anatomy");
	return set;
}

std::unique_ptr<SharedImageSet> Phantom::rasterise(double spacing, const Eigen::Matrix4d& phantomToWorld) const
{
	// Each pixel's echoes are read over its depth span: a round structure
	// within half a pixel above or below it counts.
	return sampleByColumn(spacing, phantomToWorld, Eigen::Vector3d::Zero(), 0.5 * spacing,
	                      [spacing](double x, double y, double z, double top, double fatBottom, const RoundRow& round) {
		                      const double grey = echogenicityInColumn(y, spacing, top, fatBottom, [&](double depth) {
			                      return inColumn(x, depth, z, top, fatBottom, &round);
		                      });
		                      return static_cast<unsigned char>(std::lround(std::clamp(grey, 0.0, 255.0)));
	                      });
}

std::unique_ptr<SharedImageSet> Phantom::rasteriseSeen(double spacing, const Eigen::Matrix4d& phantomToWorld,
                                                      const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& seenFrom) const
{
	return sample(spacing, phantomToWorld, [&](const Eigen::Vector3d& p) {
		return static_cast<unsigned char>(std::lround(std::clamp(echogenicity(seenFrom(p), spacing), 0.0, 255.0)));
	});
}

Phantom::Grid Phantom::gridOf(double spacing, const Eigen::Vector3d& gridShift)
{
	const Geometry::AlignedBox box = domain();
	Grid grid;
	grid.dims = (box.extent() / spacing).array().floor().cast<int>() + 1;
	// Voxel centres are laid out symmetrically about the domain's centre.
	grid.first = box.center() + gridShift - 0.5 * spacing * (grid.dims.cast<double>() - Eigen::Vector3d::Ones());
	grid.toCentre.block<3, 1>(0, 3) = box.center() + gridShift;
	return grid;
}

std::unique_ptr<SharedImageSet> Phantom::sample(double spacing, const Eigen::Matrix4d& phantomToWorld, const std::function<unsigned char(const Eigen::Vector3d&)>& value,
                                                const Eigen::Vector3d& gridShift) const
{
	const Grid grid = gridOf(spacing, gridShift);
	const Eigen::Vector3i& dims = grid.dims;
	ImageDescriptor descriptor(5121, dims, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	auto* voxels = static_cast<unsigned char*>(image->data());
#pragma omp parallel for schedule(static)
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
			for (int i = 0; i < dims.x(); ++i)
				voxels[image->index(i, j, k)] = value(grid.first + spacing * Eigen::Vector3d(i, j, k));

	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	set->setMatrix(phantomToWorld * grid.toCentre, 0);
	set->setName("Phantom");
	return set;
}

template <class Value>
std::unique_ptr<SharedImageSet> Phantom::sampleByColumn(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift,
                                                        double reach, const Value& value) const
{
	const Grid grid = gridOf(spacing, gridShift);
	const Eigen::Vector3i& dims = grid.dims;
	ImageDescriptor descriptor(5121, dims, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	auto* voxels = static_cast<unsigned char*>(image->data());
#pragma omp parallel
	{
		std::vector<double> tops(size_t(dims.x())), fatBottoms(size_t(dims.x()));
#pragma omp for schedule(static)
		for (int k = 0; k < dims.z(); ++k)
		{
			const double z = grid.first.z() + spacing * double(k);
			for (int i = 0; i < dims.x(); ++i)
			{
				const double x = grid.first.x() + spacing * double(i);
				tops[size_t(i)] = boneTop(x, z);
				fatBottoms[size_t(i)] = fasciaTop(x, z);
			}
			for (int j = 0; j < dims.y(); ++j)
			{
				const double y = grid.first.y() + spacing * double(j);
				const RoundRow round(y, z, reach);
				unsigned char* row = &voxels[image->index(0, j, k)];
				for (int i = 0; i < dims.x(); ++i)
				{
					const double x = grid.first.x() + spacing * double(i);
					row[i] = value(x, y, z, tops[size_t(i)], fatBottoms[size_t(i)], round);
				}
			}
		}
	}

	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	set->setMatrix(phantomToWorld * grid.toCentre, 0);
	set->setName("Phantom");
	return set;
}

}    // namespace Talvoren::Tools
