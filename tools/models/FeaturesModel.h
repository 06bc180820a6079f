#pragma once

// The learned-feature registration's networks ("Models/DISA/…"): one 3D
// network turns a compounded ultrasound volume into dense features, another
// a CT volume, trained so that the dot product of the two at a voxel
// approximates the LC2 of the patch around it, with the CT at random offsets;
// and the weighting network the registration runs on the sweep's frames, the
// probability that a pixel lies on an echogenic interface. All are trained on
// volumes and frames of randomised phantoms.

#include "tools/models/ModelTrainer.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::Random {
class Generator;
}

namespace Talvoren::Tools::Models {

extern const ModelTrainer featuresModelTrainer;
extern const ModelTrainer weightingModelTrainer;

/// The feature volumes' grid spacing the networks are trained at (mm): the
/// registration's default spacing.
inline constexpr double featuresSpacing = 1.0;
/// The LC2 patch the dot product stands in for: (2 · radius + 1)³ voxels.
inline constexpr int featuresPatchRadius = 3;
/// The CT's window: Hounsfield units from here to there become 0 to 1, and
/// values beyond are held at the ends. Unheld, a bone's 1200 units went in
/// as 3.25 beside soft tissues 5 to 25 units (0.01 to 0.06) apart, and the
/// CT's features showed the bone and the fat's border but hardly the
/// vessel, the inclusion or the lesion, which LC2 (blind to scale) uses to
/// place a sweep along the probe's face.
inline constexpr double featuresCtLow = -50.0;
inline constexpr double featuresCtHigh = 150.0;

/// A cube of a randomised phantom seen by both modalities on one grid, the CT
/// sampled at an offset, and the LC2 of every voxel's patch between the two.
struct FeaturesExample
{
	int side = 0;                       ///< voxels along each axis
	std::vector<float> ultrasound;      ///< grey values / 255 of a compounded sweep, x fastest
	std::vector<float> ct;              ///< Hounsfield units mapped as the description maps them
	std::vector<float> lc2;             ///< each voxel's patch LC2
	std::array<double, 3> offset{0.0, 0.0, 0.0};    ///< how far the CT moved at the cube's centre, in the phantom's axes (mm)
};

/// The examples that share one ultrasound cube (see below).
inline constexpr int featuresGroupSize = 4;

/// The examples' random directions, uniform over the sphere, and points,
/// uniform in the box from `low` to `high`. Each draws the components from
/// the last to the first, one after the other: a seed's examples (and so the
/// shipped networks' training) do not depend on the compiler.
Eigen::Vector3d featuresDirection(Random::Generator& random);
Eigen::Vector3d featuresPointIn(Random::Generator& random, const Eigen::Vector3d& low, const Eigen::Vector3d& high);

/// Renders `count` examples (rounded up to groups) of `side`³ voxels at
/// `featuresSpacing` drawn from `seed`: phantoms of differing bone depth,
/// slope and fat layer, cubes at random places and turns, speckle of
/// differing strength and gain. They come in groups of `featuresGroupSize`
/// that share one ultrasound cube, the CT moved in the phantom's frame: the
/// first at the truth, the second 1 to 6 mm along the probe's face or
/// across the sweep (no change of depth) or turned 1 to 6°, the third 0.3
/// to 2 mm in depth, the last 3 mm to `maximumOffset` away, so that
/// a training can tell what the CT's place adds, in every direction.
std::vector<FeaturesExample> renderFeaturesExamples(std::uint64_t seed, int count, int side, double maximumOffset = 20.0);

/// The same from what the registration really sees: recordings of 40 frames
/// of randomised phantoms (bone, fat, speckle, path and tilt drawn from
/// `seed`), rendered, masked outside the fan and compounded at
/// `featuresSpacing` on the GPU; `cubesPerRecording` cubes of each at random
/// places within the swept region and random turns, the CT sampled from the
/// phantom itself, in groups as above. Needs an OpenGL context (made current
/// here); throws std::runtime_error without one.
std::vector<FeaturesExample> renderCompoundedFeaturesExamples(std::uint64_t seed, int count, int side, int cubesPerRecording = 50,
                                                              double maximumOffset = 20.0);

/// A whole recording of 40 frames compounded as the registration compounds
/// it, with the phantom's CT sampled on its grid at several poses along one
/// line: what a registration climbs, for judging a trained pair by where
/// its similarity peaks. Volumes x fastest; `covered` marks the voxels the
/// sweep reaches; `positions` are the line's values and `truth` the one
/// where the CT lies as the frames saw it.
struct FeaturesLine
{
	int width = 0, height = 0, depth = 0;
	std::vector<float> ultrasound;    ///< grey values / 255
	std::vector<std::uint8_t> covered;
	std::vector<double> positions;
	double truth = 0.0;
	std::vector<std::vector<float>> cts;    ///< the CT as the description maps it, one volume per position
};
/// The recording drawn from `seed`, its CT turned by each of `degrees`
/// about the middle frame's beam through the compounded volume's centre.
FeaturesLine renderFeaturesTurnAboutTheBeam(std::uint64_t seed, const std::vector<double>& degrees);
/// The recording drawn from `seed` pressed by the probe (`press`), its CT
/// seen through the probe's pressure at each of `amplitudes`.
FeaturesLine renderFeaturesAlongThePressure(std::uint64_t seed, double press, const std::vector<double>& amplitudes);

/// Checks the features trainer's trial settings (the FV_… variables, read
/// through `lookup`, null or empty where unset) before anything is trained:
/// a value that is not a number as a whole, not finite, not whole where a
/// count is meant, or outside its range is refused with a message naming
/// the variable, its range and the value, instead of being read as 0 or
/// taken as it stands.
bool checkFeaturesSettings(const std::function<const char*(const char*)>& lookup, std::string& error);

}    // namespace Talvoren::Tools::Models

namespace Talvoren::Tools::Models {

/// Where the learned-feature registration's own similarity peaks for a pair
/// of feature networks, measured as the registration benchmark measures it:
/// the recording's rendered sweep against the phantom's CT as the
/// registration is given it (air above the skin, each voxel the mean of its
/// volume), both through the networks' model files by
/// `UltrasoundDISARegistrationAlgorithm`, and the feature-map similarity
/// along lines through the truth in the middle frame's axes (±10 mm and
/// ±10° in steps of 0.5); on a pressed recording the similarity at the true
/// pose along the probe's compression amplitude (0 to 0.12 in steps of
/// 0.005). Each peak refined by a parabola through its neighbours.
struct FeaturesPeaks
{
	std::uint64_t seed = 0;
	/// Lateral, depth and across the sweep (mm), then turns about each
	/// (degrees): where the similarity peaks, 0 at the truth.
	std::array<double, 6> lines{};
};

/// Where the registration's global search (mode 1) ends from one of the
/// learned-feature benchmark's far starts, measured as the benchmark
/// measures it: the mean distance of the sweep's fan corners from where
/// they belong against the CT, and the turn left.
struct FeaturesGlobalRun
{
	std::uint64_t seed = 0;
	int start = 0;    ///< which of `FeaturesJudge::globalStart`
	double mm = 0.0, degrees = 0.0;
	bool found = false;    ///< the search returned a candidate
};

struct FeaturesJudgement
{
	std::vector<FeaturesPeaks> recordings;
	double press = 0.0;           ///< the pressed recording's true amplitude (0: none judged)
	double pressedPeak = 0.0;     ///< where the similarity peaks along the amplitude
	std::vector<FeaturesGlobalRun> globals;
	double globalCpuSeconds = 0.0;    ///< the process's CPU time the global runs took
};

/// The judging recordings, their sweeps and CTs made once; `judge` runs the
/// registration's preparation on them for each pair of networks. Needs an
/// OpenGL context and an OpenCL device.
class FeaturesJudge
{
public:
	/// Recordings of 40 frames of the phantom drawn from `seeds`, and, when
	/// `press` is above 0, the one of `pressedSeed` pressed by `press`; on
	/// each unpressed recording the first `globalStarts` of the far starts
	/// (at most `globalStartCount`) are searched globally.
	FeaturesJudge(const std::vector<std::uint64_t>& seeds, std::uint64_t pressedSeed, double press, int globalStarts = 0);
	~FeaturesJudge();
	FeaturesJudge(const FeaturesJudge&) = delete;
	FeaturesJudge& operator=(const FeaturesJudge&) = delete;

	/// Judges the networks of `folder` (holding us-Torch.yaml and
	/// volume-Torch.yaml). False with the reason in `error`.
	bool judge(const std::filesystem::path& folder, FeaturesJudgement& result, std::string& error);

	/// The names of `FeaturesPeaks::lines`, in order.
	static const char* lineName(int line);

	/// The far starts of the learned-feature benchmark's global runs: the
	/// CT moved about its centre by (mm, mm, mm, degrees, degrees, degrees),
	/// 25 mm and 20° and more away.
	static constexpr int globalStartCount = 2;
	static const std::array<double, 6>& globalStart(int start);
	/// A global run ends within this many millimetres and degrees.
	static constexpr double globalBar = 3.0;

private:
	struct Data;
	std::unique_ptr<Data> m_data;
};

}    // namespace Talvoren::Tools::Models
