/*
 * Models how an ultrasound probe presses on tissue: points are pulled towards a probe centre with
 * a strength set by two radii, with an optional bulge on top. The placement comes from a sweep or
 * an image set; an attached sweep is followed, syncSweepMatrix looking at its middle frame before
 * CPU evaluation and GPU binding. The same member values feed displacement, the shader arguments
 * and the optimiser vector, the last either in a fixed layout that depends on the mode or through
 * labels chosen with setUsedParameters. Listeners hear of changes through notify.
 */
#include "us/deformation/GlProbeDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace Talvoren::US {

namespace {

constexpr const char* kGlProbeDeformationCategory = "GlProbeDeformation";
constexpr unsigned kGlFloat = 0x1406;

// The table's rows in the order panels list them.
const std::array<const char*, 11> kLabels = {"Radial amplitude", "Radial non-linearity", "Probe elevation ratio", "Bulge amplitude",
                                             "Bulge shape",      "Bulge isotropy",       "Min probe radius",      "Max probe radius",
                                             "Probe position x", "Probe position y",     "Probe position z"};

// Modes 1 and 3 derive the elevation ratio from a sweep, 2 makes the ratio an optimiser parameter,
// 3 uses the distance volume on the GPU and 4 adds the bulge.
bool validMode(int mode) { return mode >= 0 && mode <= 4; }

// Depth profile of the bulge: 0 at both radii, 1 half-way. For a vanishing
// shape the quotient is 0/0; its limit is the parabola.
double bulgeProfile(double t, double shape)
{
	// Both forms meet at small shapes, as cosh(x) - 1 tends to x²/2: for t = 0.25 the parabola
	// gives 1 - 4 x 0.0625 = 0.75.
	if (std::abs(shape) < 1e-3)
		return 1.0 - 4.0 * (t - 0.5) * (t - 0.5);
	return 1.0 - (std::cosh(shape * (t - 0.5)) - 1.0) / (std::cosh(shape / 2.0) - 1.0);
}

}    // namespace

GlProbeDeformation::GlProbeDeformation()
    : ParametricDeformation("TalvorenUS/ProbeDeformation.glh")
{
	// The table holds pointers to this object's members, so each object must build its own.
	buildParameterTable();
}

GlProbeDeformation::GlProbeDeformation(std::shared_ptr<SharedImageSet> distanceVolume)
    : GlProbeDeformation()
{
	m_mode = distanceVolume ? 3 : 0;
	m_distanceVolume = std::move(distanceVolume);
}

GlProbeDeformation::GlProbeDeformation(const GlProbeDeformation& other)
    : ParametricDeformation(other)
    , SignalReceiver()
    , probePosition(other.probePosition)
    , probeRadiusMin(other.probeRadiusMin)
    , probeRadiusMax(other.probeRadiusMax)
    , elevationRatio(other.elevationRatio)
    , deformationNonLinearity(other.deformationNonLinearity)
    , bulgeAmp(other.bulgeAmp)
    , bulgeShape(other.bulgeShape)
    , deformationAmplitude(other.deformationAmplitude)
    , bulgeOutOfPlaneFactor(other.bulgeOutOfPlaneFactor)
    , m_mode(other.m_mode)
    , m_modifyProbeParameters(other.m_modifyProbeParameters)
    , m_distanceVolume(other.m_distanceVolume)
    , m_sweepMatrix(other.m_sweepMatrix)
{
	// The other object's table points at that object's members, so it is not copied: the rows are
	// rebuilt here, and the selected parameters keep their index but get this object's addresses.
	// The signal base starts empty, and attachSweep makes a connection of its own for the copy.
	buildParameterTable();
	for (const auto& [label, used] : other.m_usedParameterIndex)
		m_usedParameterIndex[label] = UsedParameter{used.index, m_parameterTable.at(label).value};
	if (other.m_probeSweep)
		attachSweep(other.m_probeSweep);
}

GlProbeDeformation::~GlProbeDeformation() = default;

std::unique_ptr<Deformation> GlProbeDeformation::clone() const { return std::make_unique<GlProbeDeformation>(*this); }

void GlProbeDeformation::buildParameterTable()
{
	auto every = [](int) { return true; };
	auto identity = [](double v) { return v; };
	auto onlyIn = [](int wanted) { return [wanted](int mode) { return mode == wanted; }; };
	// Each row holds the member's address, the conversion from optimiser to model, the way back
	// and the modes it is active in. An elevation value of 25 becomes 1 / (1 + 1) = 0.5 and reads
	// back as (2 - 1) x 25 = 25. The factors are repeated in parameters and setParameters and must
	// agree with them.
	m_parameterTable = {
	    {"Radial amplitude", {&deformationAmplitude, [](double p) { return std::max(0.0, 0.01 * p); }, [](double m) { return 100.0 * m; }, every}},
	    {"Radial non-linearity", {&deformationNonLinearity, [](double p) { return 0.01 * p; }, [](double m) { return 100.0 * m; }, every}},
	    {"Probe elevation ratio",
	     {&elevationRatio, [](double p) { return 1.0 / (p / 25.0 + 1.0); }, [](double m) { return (1.0 / m - 1.0) * 25.0; }, onlyIn(2)}},
	    {"Bulge amplitude", {&bulgeAmp, [](double p) { return 0.005 * p; }, [](double m) { return m / 0.005; }, onlyIn(4)}},
	    {"Bulge shape", {&bulgeShape, [](double p) { return 0.5 * p + 0.01; }, [](double m) { return 2.0 * (m - 0.01); }, onlyIn(4)}},
	    {"Bulge isotropy", {&bulgeOutOfPlaneFactor, [](double p) { return 0.05 * p; }, [](double m) { return m / 0.05; }, onlyIn(4)}},
	    {"Min probe radius", {&probeRadiusMin, identity, identity, every}},
	    {"Max probe radius", {&probeRadiusMax, identity, identity, every}},
	    {"Probe position x", {&probePosition.x(), identity, identity, every}},
	    {"Probe position y", {&probePosition.y(), identity, identity, every}},
	    {"Probe position z", {&probePosition.z(), identity, identity, every}},
	};
}

// ---------------------------------------------------------------- CPU model

bool GlProbeDeformation::isIdentity() const
{
	return (deformationAmplitude == 0.0 && bulgeAmp == 0.0) || probeRadiusMax <= 0.0 || probeRadiusMin >= probeRadiusMax;
}

void GlProbeDeformation::setIdentity()
{
	if (isIdentity())
		return;
	deformationAmplitude = 0.0;
	notify(DeformationEvent::ValuesChanged);
}

Eigen::Vector3d GlProbeDeformation::displacement(const Eigen::Vector3d& x) const
{
	if (isIdentity())
		return Eigen::Vector3d::Zero();
	// Has to come before the rotation is read and radialTerm uses probePosition, since it may
	// change both.
	syncSweepMatrix();
	const Eigen::Matrix3d R = m_sweepMatrix.topLeftCorner<3, 3>();
	if (m_mode == 3 && m_distanceVolume)
	{
		Log::log(Log::Warning, kGlProbeDeformationCategory, "CPU version of distance volume mode not implemented");
		return Eigen::Vector3d::Zero();
	}
	Eigen::Vector3d result = radialTerm(x, R);
	if (m_mode == 4 && bulgeAmp != 0.0)
	{
		// The bulge is taken at the displaced point, so u = -bulgeField(x + u) is solved by
		// iteration. The weight w grows by 0.5 a round: round 0 takes the plain step, round 2 (w =
		// 1) the mean of the old u and the new estimate, which damps swinging. If 20 rounds bring
		// no step below 1e-4, the result of the smallest step counts.
		Eigen::Vector3d u = Eigen::Vector3d::Zero();
		Eigen::Vector3d best = Eigen::Vector3d::Zero();
		double bestStep = 1e6;
		for (int k = 0; k < 20; ++k)
		{
			const double w = 0.5 * k;
			const Eigen::Vector3d next = (w * u - bulgeField(x + u, R)) / (w + 1.0);
			const double step = (u - next).norm();
			u = next;
			if (step < bestStep)
			{
				bestStep = step;
				best = next;
			}
			if (step < 1e-4)
				break;
		}
		result += best;
	}
	return result;
}

Eigen::Vector3d GlProbeDeformation::radialTerm(const Eigen::Vector3d& x, const Eigen::Matrix3d& R) const
{
	if (deformationAmplitude == 0.0)
		return Eigen::Vector3d::Zero();
	// d points from x to the probe, so a positive amplitude pulls towards it. With radii 20 and
	// 100, a distance of 60, amplitude 0.1 and no non-linearity, c is 1 - 40/80 = 0.5 and the pull
	// 100 x 0.5 x 0.1 = 5.
	Eigen::Vector3d d = probePosition - x;
	if (elevationRatio != 1.0)
	{
		// Scales the distance along the sweep's own z axis only: a ratio of 0.5 halves it, so the
		// compression reaches twice as far out of the image plane.
		Eigen::Vector3d local = R.transpose() * d;
		local.z() *= elevationRatio;
		d = R * local;
	}
	const double span = probeRadiusMax - probeRadiusMin;
	if (span == 0.0)
		return Eigen::Vector3d::Zero();
	const double l = d.norm();
	double c = 1.0 - (l - probeRadiusMin) / span;
	if (c < 0.0 || l == 0.0)
		return Eigen::Vector3d::Zero();
	// Above 1 means closer than the inner radius. There the strength rises from 0 at the centre:
	// with an inner radius of 20 it is 0.5 at 8 and stays at 1 from 16 on.
	if (c > 1.0)
	{
		if (probeRadiusMin == 0.0)
			return Eigen::Vector3d::Zero();
		c = std::min(1.0, l / (0.8 * probeRadiusMin));
	}
	// Positive values sharpen the fall-off, negative ones flatten it: n = 0.1 squares c = 0.5 to
	// 0.25, while n = -0.1 raises it to exp(-1), about 0.37, giving about 0.77. Both exponents
	// tend to 1 as n nears 0.
	const double n = deformationNonLinearity;
	if (n > 0.0)
		c = std::pow(c, 1.0 + 10.0 * n);
	else if (n < 0.0)
		c = std::pow(c, std::exp(10.0 * n));
	return d * (probeRadiusMax * c * deformationAmplitude / l);
}

Eigen::Vector3d GlProbeDeformation::bulgeField(const Eigen::Vector3d& q, const Eigen::Matrix3d& R) const
{
	const Eigen::Vector3d u = R.transpose() * (q - probePosition);
	double t = (u.y() - probeRadiusMin) / (probeRadiusMax - probeRadiusMin);
	t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
	const double h = bulgeProfile(t, bulgeShape);
	const double k = bulgeOutOfPlaneFactor;
	// For k = 1, m is 1.414, and 50 to the side gives a = 50 / 141.4 = 0.35; past 141.4 the clamp
	// holds it at 1. With k = 0 the bulge has no part across the image plane.
	const double m = std::sqrt(k * k + 1.0);
	const double a = std::clamp(u.x() / (100.0 * m), -1.0, 1.0);
	const double e = std::clamp(k * u.z() / (100.0 * m), -1.0, 1.0);
	return probeRadiusMax * bulgeAmp * h * (a * R.col(0) + k * e * R.col(2));
}

// ---------------------------------------------------------------- probe placement

std::optional<GlProbeDeformation::ProbeFrame> GlProbeDeformation::probeFrameFromSweep(const UltrasoundSweep& sweep)
{
	if (sweep.size() == 0)
		return std::nullopt;
	std::unique_ptr<FrameGeometry> converted;
	const FrameGeometry* geometry = nullptr;
	try
	{
		geometry = &sweep.frameGeometry();
		if (geometry->coordinateSystem() != CoordinateSystem::Image)
		{
			converted = geometry->convertTo(CoordinateSystem::Image);
			geometry = converted.get();
		}
	}
	catch (const std::exception&)
	{
		return std::nullopt;
	}
	if (!geometry)
		return std::nullopt;

	ProbeFrame frame;
	const Eigen::Vector2d offset = geometry->offset();
	if (const auto* convex = geometry->asConvex())
	{
		// The centre of the arcs lies one short radius above the offset: an offset y of -60 and a
		// radius of 50 give -110.
		frame.radiusMin = convex->shortRadius();
		frame.radiusMax = convex->longRadius();
		frame.centre = Eigen::Vector4d(offset.x(), offset.y() - convex->shortRadius(), 0, 1);
		frame.openingAngle = convex->openingAngle();
	}
	else if (const auto* sector = geometry->asSector())
	{
		// The inner radius is taken a quarter of the way to the long one, keeping the depth: radii
		// 0 and 100 become 25 and 125, with the centre 25 above the offset.
		frame.radiusMin = 0.75 * sector->shortRadius() + 0.25 * sector->longRadius();
		frame.radiusMax = (sector->longRadius() - sector->shortRadius()) + frame.radiusMin;
		frame.centre = Eigen::Vector4d(offset.x(), offset.y() - frame.radiusMin, 0, 1);
		frame.openingAngle = sector->openingAngle();
	}
	else
	{
		// There is no arc to go by, so a distant centre stands in: an image 40 wide and 50 high
		// gets radii 80 and 130 and a centre at y = -105, which is 80 from the top edge and 130
		// from the bottom one.
		const Eigen::Vector3d extent = sweep.img(-1)->descriptor().extent();
		const double w = extent.x(), h = extent.y();
		frame.radiusMin = 2.0 * w;
		frame.radiusMax = 2.0 * w + h;
		frame.centre = Eigen::Vector4d(0, -h / 2.0 - 2.0 * w, 0, 1);
	}
	return frame;
}

void GlProbeDeformation::syncSweepMatrix() const
{
	if (!m_probeSweep || m_probeSweep->size() == 0)
		return;
	const Eigen::Matrix4d M = m_probeSweep->matrixToWorld(m_probeSweep->size() / 2);
	if (M == m_sweepMatrix)
		return;
	// The position is then an optimiser parameter, so only the matrix follows the sweep; placing
	// the probe again would undo the optimiser's step.
	if (m_modifyProbeParameters)
	{
		m_sweepMatrix = M;
		return;
	}
	const auto frame = probeFrameFromSweep(*m_probeSweep);
	if (!frame)
	{
		// Keep the last probe frame: this runs inside render loops.
		if (!m_unplaceableMatrix || *m_unplaceableMatrix != M)
			Log::log(Log::Error, kGlProbeDeformationCategory, "The attached sweep's frame geometry cannot be expressed in millimetres; the probe stays where it was.");
		// Remembered so that the same matrix is not logged again on the next call.
		m_unplaceableMatrix = M;
		return;
	}
	m_sweepMatrix = M;
	probePosition = (M * frame->centre).head<3>();
}

void GlProbeDeformation::attachSweep(UltrasoundSweep* sweep)
{
	if (m_probeSweep)
		m_probeSweep->deleted.disconnect(this);
	m_probeSweep = sweep;
	if (m_probeSweep)
		m_sweepConnection = m_probeSweep->deleted.connect(this, &GlProbeDeformation::onDataDeleted);
}

void GlProbeDeformation::onDataDeleted(const Data* data)
{
	if (data && data == m_probeSweep)
		m_probeSweep = nullptr;
}

void GlProbeDeformation::setProbeParameters(SharedImageSet* data)
{
	if (!data)
		return;
	if (auto* sweep = dynamic_cast<UltrasoundSweep*>(data))
	{
		// Read before anything is changed, so a sweep that cannot be placed leaves the earlier
		// placement and attachment as they were.
		const auto frame = probeFrameFromSweep(*sweep);
		if (!frame)
		{
			Log::log(Log::Error, kGlProbeDeformationCategory, "Cannot place the probe: the sweep has no frames or its frame geometry cannot be expressed in millimetres.");
			return;
		}
		if (sweep != m_probeSweep)
			attachSweep(sweep);
		const int n = sweep->size();
		if (m_mode != 2)
			elevationRatio = 1.0;
		if (frame->openingAngle > 0.0 && (m_mode == 1 || m_mode == 3))
		{
			// p is the middle of the probe surface, and D how far it lies between the first frame
			// and the last. W is an arc of twice the opening angle in degrees: angle 30 and radius
			// 60 give 62.8. With D = 125.7, q is 2 and the ratio 0.5; a D shorter than W leaves 1.
			const Eigen::Vector4d p(frame->centre.x(), frame->centre.y() + frame->radiusMin, 0, 1);
			const double D = ((sweep->matrix(0) * p) - (sweep->matrix(n - 1) * p)).norm();
			const double W = frame->openingAngle * M_PI / 90.0 * frame->radiusMin;
			const double q = D / W;
			elevationRatio = q > 1.0 ? 1.0 / q : 1.0;
			TALVOREN_LOG(Log::Info, kGlProbeDeformationCategory) << "Convex top width " << W << ", elevation " << D << ", using ratio " << elevationRatio;
		}
		// Stored together with the placement, so that syncSweepMatrix finds nothing to do until
		// the sweep moves. Clearing the remembered failure lets a later one be logged again.
		m_sweepMatrix = sweep->matrixToWorld(n / 2);
		m_unplaceableMatrix.reset();
		setProbeParameters(Eigen::Vector3d((m_sweepMatrix * frame->centre).head<3>()), frame->radiusMin, frame->radiusMax);
		return;
	}
	if (data->size() == 0)
	{
		Log::log(Log::Warning, kGlProbeDeformationCategory, "Cannot place the probe on an image set without images.");
		return;
	}
	// An extent of 100 by 80 gives radii 20 and 100 and a centre at y = -60, which is 20 from the
	// top edge and 100 from the bottom one.
	const Eigen::Vector3d E = data->img(-1)->descriptor().extent();
	const double rMin = 0.2 * E.x();
	const double rMax = E.y() + 0.2 * E.x();
	const Eigen::Vector4d centre(0, -E.y() / 2.0 - 0.2 * E.x(), 0, 1);
	setProbeParameters(Eigen::Vector3d((data->matrixToWorld() * centre).head<3>()), rMin, rMax);
}

void GlProbeDeformation::setProbeParameters(const Eigen::Vector3d& position, double radiusMin, double radiusMax)
{
	// Raises one notification for up to five changed values and none when they are equal, which
	// spares listeners needless updates.
	bool changed = false;
	for (int i = 0; i < 3; ++i)
		if (probePosition[i] != position[i])
		{
			probePosition[i] = position[i];
			changed = true;
		}
	if (probeRadiusMin != radiusMin)
	{
		probeRadiusMin = radiusMin;
		changed = true;
	}
	if (probeRadiusMax != radiusMax)
	{
		probeRadiusMax = radiusMax;
		changed = true;
	}
	if (changed)
		notify(DeformationEvent::ValuesChanged);
}

void GlProbeDeformation::setDeformationParameters(double amplitude, double nonLinearity)
{
	amplitude = std::max(0.0, amplitude);
	nonLinearity = std::max(0.0, nonLinearity);
	bool changed = false;
	if (deformationAmplitude != amplitude)
	{
		deformationAmplitude = amplitude;
		changed = true;
	}
	if (deformationNonLinearity != nonLinearity)
	{
		deformationNonLinearity = nonLinearity;
		changed = true;
	}
	if (changed)
		notify(DeformationEvent::ValuesChanged);
}

void GlProbeDeformation::setDistanceVolume(std::shared_ptr<SharedImageSet> volume)
{
	m_distanceVolume = std::move(volume);
	if (m_mode == 3)
		notify(DeformationEvent::ValuesChanged);
}

// ---------------------------------------------------------------- GPU binding

const GlImage* GlProbeDeformation::dummyDistanceImage() const
{
	// Made on the first binding, so that deformations can be created and
	// evaluated without a GL context.
	if (!m_dummyDistanceImage)
	{
		const std::array<float, 8> zeros{};
		m_dummyDistanceImage = std::make_unique<GlImage>(Eigen::Vector3i(2, 2, 2), 1, kGlFloat, zeros.data());
	}
	return m_dummyDistanceImage.get();
}

int GlProbeDeformation::setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) const
{
	if (!image)
		return 0;
	syncSweepMatrix();
	const Eigen::Matrix4d imageToWorld = image->matrix();
	const Eigen::Vector3d probeInImage = (imageToWorld.inverse() * probePosition.homogeneous()).head<3>();
	// Turns directions in the image into the sweep's axes: out of the image into the world, then
	// by the transposed rotation into the sweep.
	const Eigen::Matrix3d probeMat = m_sweepMatrix.topLeftCorner<3, 3>().transpose() * imageToWorld.topLeftCorner<3, 3>();
	bool metric = false;
	if (m_distanceVolume)
		m_distanceVolume->properties().param("metricValues", metric);

	program.setArgument(prefix + "ProbeExt", Eigen::Vector3f(image->descriptor().extent().cast<float>()));
	program.setArgument(prefix + "ProbePos", Eigen::Vector3f(probeInImage.cast<float>()));
	program.setArgument(prefix + "ProbeMat", Eigen::Matrix3f(probeMat.cast<float>()));
	program.setArgument(prefix + "ProbeIdentity", isIdentity());
	program.setArgument(prefix + "ProbeRadMin", static_cast<float>(probeRadiusMin));
	program.setArgument(prefix + "ProbeRadMax", static_cast<float>(probeRadiusMax));
	program.setArgument(prefix + "ProbeElev", static_cast<float>(elevationRatio));
	program.setArgument(prefix + "ProbeAmp", static_cast<float>(deformationAmplitude));
	program.setArgument(prefix + "ProbeNonLin", static_cast<float>(deformationNonLinearity));
	// Zero outside mode 4, where displacement skips the bulge too.
	program.setArgument(prefix + "ProbeBulgeAmp", static_cast<float>(m_mode == 4 ? bulgeAmp : 0.0));
	program.setArgument(prefix + "ProbeBulgeShape", static_cast<float>(bulgeShape));
	program.setArgument(prefix + "ProbeBulgeOutOfPlaneFactor", static_cast<float>(bulgeOutOfPlaneFactor));
	program.setArgument(prefix + "ProbeDistEnabled", m_mode == 3 && m_distanceVolume != nullptr);
	program.setArgument(prefix + "ProbeDistMetric", metric);
	const GlImage* distance = m_distanceVolume ? m_distanceVolume->gl(-1) : nullptr;
	// The argument is set in either case, the zero image standing in when there is no volume or it
	// yields none.
	program.setArgument(prefix + "ProbeDistImg", distance ? distance : dummyDistanceImage());
	return m_distanceVolume ? 1 : 0;
}

// ---------------------------------------------------------------- configuration

void GlProbeDeformation::configure(const Properties* p)
{
	if (!p)
		return;
	// Starts from the current mode, so a refused entry changes nothing.
	int mode = m_mode;
	if (p->param("mode", mode))
	{
		if (validMode(mode))
			m_mode = mode;
		else
			TALVOREN_LOG(Log::Warning, kGlProbeDeformationCategory) << "Refused probe deformation mode " << mode << ": the modes are 0 to 4.";
	}
	p->param("probePosition", probePosition);
	p->param("probeRadiusMin", probeRadiusMin);
	p->param("probeRadiusMax", probeRadiusMax);
	p->param("deformationAmplitude", deformationAmplitude);
	p->param("deformationNonLinearity", deformationNonLinearity);
	p->param("bulgeAmp", bulgeAmp);
	p->param("bulgeShape", bulgeShape);
	p->param("bulgeOutOfPlaneFactor", bulgeOutOfPlaneFactor);
	if (deformationAmplitude < 0.0)
		deformationAmplitude = 0.0;
	notify(DeformationEvent::ValuesChanged);
}

void GlProbeDeformation::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("mode", m_mode);
	p->setParam("probePosition", Eigen::Vector3d(probePosition));
	p->setParam("probeRadiusMin", probeRadiusMin);
	p->setParam("probeRadiusMax", probeRadiusMax);
	p->setParam("deformationAmplitude", deformationAmplitude);
	p->setParam("deformationNonLinearity", deformationNonLinearity);
	p->setParam("bulgeAmp", bulgeAmp);
	p->setParam("bulgeShape", bulgeShape);
	p->setParam("bulgeOutOfPlaneFactor", bulgeOutOfPlaneFactor);
}

// ---------------------------------------------------------------- optimiser parameters

int GlProbeDeformation::numberOfParameters() const
{
	// A selection by label overrules the fixed layouts. Those begin with amplitude and
	// non-linearity, followed by bulge amplitude and isotropy in mode 4, else by position and both
	// radii when the probe is free, else by the elevation ratio in mode 2.
	if (!m_usedParameterIndex.empty())
		return static_cast<int>(m_usedParameterIndex.size());
	if (m_mode == 4)
		return 4;
	if (m_modifyProbeParameters)
		return 7;
	return m_mode == 2 ? 3 : 2;
}

void GlProbeDeformation::parameters(std::vector<double>& out) const
{
	const int count = numberOfParameters();
	out.resize(static_cast<size_t>(count));
	if (!m_usedParameterIndex.empty())
	{
		// Indices are kept dense, so every one lies inside the vector.
		for (const auto& [label, used] : m_usedParameterIndex)
			if (used.index >= 0 && used.index < count)
				out[static_cast<size_t>(used.index)] = m_parameterTable.at(label).fromModel(*used.value);
		return;
	}
	out[0] = 100.0 * deformationAmplitude;
	out[1] = 100.0 * deformationNonLinearity;
	if (m_mode == 4)
	{
		out[2] = bulgeAmp / 0.005;
		out[3] = bulgeOutOfPlaneFactor / 0.05;
		return;
	}
	if (m_modifyProbeParameters)
	{
		out[2] = probePosition.x();
		out[3] = probePosition.y();
		out[4] = probePosition.z();
		out[5] = probeRadiusMin;
		out[6] = probeRadiusMax;
		return;
	}
	if (m_mode == 2)
	{
		if (elevationRatio == 0.0)
			Log::log(Log::Error, kGlProbeDeformationCategory, "Invalid probe elevation ratio, zero");
		else
			out[2] = (1.0 / elevationRatio - 1.0) * 25.0;
	}
}

void GlProbeDeformation::setParameters(const std::vector<double>& p)
{
	const size_t n = p.size();
	if (!m_usedParameterIndex.empty())
	{
		for (const auto& [label, used] : m_usedParameterIndex)
			if (used.index >= 0 && static_cast<size_t>(used.index) < n)
				*used.value = m_parameterTable.at(label).toModel(p[static_cast<size_t>(used.index)]);
		notify(DeformationEvent::ValuesChanged);
		return;
	}
	if (n >= 1)
		deformationAmplitude = std::max(0.0, 0.01 * p[0]);
	if (n >= 2)
		deformationNonLinearity = 0.01 * p[1];
	if (m_mode == 2 && n == 3)
	{
		elevationRatio = 1.0 / (p[2] / 25.0 + 1.0);
		bulgeAmp = 0.0;
		bulgeShape = 0.01;
		bulgeOutOfPlaneFactor = 1.0;
	}
	else if (m_mode == 4 && n >= 4)
	{
		bulgeAmp = 0.005 * p[2];
		bulgeOutOfPlaneFactor = 0.05 * p[3];
		// A fifth value of 2 gives the shape 1.01; the four of the fixed layout give 0.01, which
		// is nearly the parabola.
		bulgeShape = n == 5 ? 0.5 * p[4] + 0.01 : 0.01;
	}
	else
	{
		// The bulge goes back to neutral values here, and position and radii are taken as far as
		// the vector reaches.
		bulgeAmp = 0.0;
		bulgeShape = 0.01;
		bulgeOutOfPlaneFactor = 1.0;
		if (n >= 5)
			probePosition = Eigen::Vector3d(p[2], p[3], p[4]);
		if (n >= 6)
			probeRadiusMin = p[5];
		if (n >= 7)
			probeRadiusMax = p[6];
	}
	notify(DeformationEvent::ValuesChanged);
}

double GlProbeDeformation::parameter(const std::string& label) const
{
	auto it = m_parameterTable.find(label);
	if (it == m_parameterTable.end())
		return std::numeric_limits<double>::quiet_NaN();
	return it->second.fromModel(*it->second.value);
}

std::vector<std::string> GlProbeDeformation::availableParameters() const
{
	// Follows kLabels to keep the panel's order. Seven rows are active in modes 0, 1 and 3, eight
	// in mode 2 and ten in mode 4.
	std::vector<std::string> labels;
	for (const char* label : kLabels)
		if (m_parameterTable.at(label).isActive(m_mode))
			labels.emplace_back(label);
	return labels;
}

std::vector<std::string> GlProbeDeformation::usedParameters() const
{
	std::vector<std::string> labels(m_usedParameterIndex.size());
	for (const auto& [label, used] : m_usedParameterIndex)
		if (used.index >= 0 && static_cast<size_t>(used.index) < labels.size())
			labels[static_cast<size_t>(used.index)] = label;
	return labels;
}

bool GlProbeDeformation::setUsedParameters(const std::vector<std::string>& labels)
{
	const auto available = availableParameters();
	// The whole list is checked before the selection is cleared, so a refusal leaves the old one
	// in force. Repeated labels are refused, as one value cannot follow two entries. An empty list
	// is valid and brings back the fixed layouts.
	std::set<std::string> seen;
	for (const auto& label : labels)
	{
		const bool known = std::find(available.begin(), available.end(), label) != available.end();
		if (!known || !seen.insert(label).second)
		{
			Log::log(Log::Error, kGlProbeDeformationCategory, "Invalid parameter name for GlProbeDeformation: " + label);
			return false;
		}
	}
	m_usedParameterIndex.clear();
	for (size_t i = 0; i < labels.size(); ++i)
		m_usedParameterIndex[labels[i]] = UsedParameter{static_cast<int>(i), m_parameterTable.at(labels[i]).value};
	notify(DeformationEvent::ParametersChanged);
	return true;
}

void GlProbeDeformation::setMode(int mode)
{
	if (mode == m_mode)
		return;
	if (!validMode(mode))
	{
		TALVOREN_LOG(Log::Warning, kGlProbeDeformationCategory) << "Refused probe deformation mode " << mode << ": the modes are 0 to 4.";
		return;
	}
	m_mode = mode;
	// Keep the remaining used parameters in their order, renumbered densely,
	// so that the optimiser vector has no holes.
	std::vector<std::pair<int, std::string>> kept;
	for (const auto& [label, used] : m_usedParameterIndex)
		if (m_parameterTable.at(label).isActive(m_mode))
			kept.emplace_back(used.index, label);
	// Sorted by old index: going from mode 4 to 0, amplitude 0, bulge amplitude 1 and minimum
	// radius 2 become amplitude 0 and minimum radius 1.
	std::sort(kept.begin(), kept.end());
	m_usedParameterIndex.clear();
	for (size_t i = 0; i < kept.size(); ++i)
		m_usedParameterIndex[kept[i].second] = UsedParameter{static_cast<int>(i), m_parameterTable.at(kept[i].second).value};
	notify(DeformationEvent::ParametersChanged);
}

void GlProbeDeformation::setModifyProbeParameters(bool modify)
{
	if (modify == m_modifyProbeParameters)
		return;
	// Without a selection, switching this on lengthens the vector to seven values outside mode 4;
	// it also stops syncSweepMatrix from moving the probe.
	m_modifyProbeParameters = modify;
	notify(DeformationEvent::ParametersChanged);
}

}    // namespace Talvoren::US
