#include "tools/models/BoneModel.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/ResampleOperation.h"
#include "tools/phantom/FreehandRecording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

// The bone model's training frames, rendered by the phantom tool. The
// training (BoneModel.cpp) includes libtorch, which compiles only as C++17,
// and so none of the platform's headers.

namespace Talvoren::Tools::Models {

namespace {

constexpr int boneFramesPerRecording = 8;
// The share of recordings whose bone lies below the fan: frames that show no
// bone at all, where the model must learn to mark nothing.
constexpr double boneWithoutBoneShare = 0.25;
// The share of recordings with bone whose line meets the fan's bottom edge.
constexpr double boneAtFanBottomShare = 0.3;
// How much a pixel on or next to a bright structure other than bone counts in
// the cross-entropy, against 1 for every other pixel.
constexpr double boneBrightStructureWeight = 5.0;

std::shared_ptr<SharedImageSet> boneResampled(const std::vector<std::uint8_t>& pixels, int width, int height, double spacing, bool labels)
{
	ImageDescriptor descriptor(UByte, width, height, 1, 1);
	descriptor.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
	auto image = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
	std::copy(pixels.begin(), pixels.end(), image->pointer());
	auto set = std::make_shared<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	if (labels)
		set->setModality(Data::Label);
	ML::ResampleOperation resample(Eigen::Vector3d(boneModelSpacing, boneModelSpacing, 1.0));
	return resample.process(std::move(set));
}

/// The bone's echo line is one pixel thick at the model's pixel size, and a
/// label map that thin loses pixels wherever it is sampled onto a coarser
/// grid (the registration's label volume at 1 mm had gaps in a third of
/// its columns). The target takes the pixel above and the pixel below the
/// line as well, so the surface lies inside a band of three pixels, whose
/// middle stays on the line.
void widenBoneTarget(BoneExample& example)
{
	const std::vector<float> line = example.target;
	const auto at = [&](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(example.width) + static_cast<std::size_t>(x); };
	for (int y = 0; y < example.height; ++y)
		for (int x = 0; x < example.width; ++x)
			if ((y > 0 && line[at(x, y - 1)] > 0.0f) || (y + 1 < example.height && line[at(x, y + 1)] > 0.0f))
				example.target[at(x, y)] = 1.0f;
}

/// The fascia is a bright thin line like the bone's echo, and on linear
/// frames it crosses the whole frame as the bone does; only the shadow below
/// tells them apart. Counted like any other background pixel, the few
/// frames without bone were too weak a lesson: the model drew lines along
/// the fascia of most linear frames without bone. So every bright structure
/// that is not bone (skin, fascia, the bright inclusion) and the pixel above
/// and below it, the band a false line would take, weighs
/// `boneBrightStructureWeight` in the cross-entropy.
void weighBrightStructures(BoneExample& example, const std::uint8_t* classes)
{
	example.weight.assign(example.target.size(), 1.0f);
	const auto at = [&](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(example.width) + static_cast<std::size_t>(x); };
	for (int y = 0; y < example.height; ++y)
		for (int x = 0; x < example.width; ++x)
		{
			if (example.target[at(x, y)] > 0.0f)
				continue;
			for (int dy = -1; dy <= 1; ++dy)
				if (y + dy >= 0 && y + dy < example.height && classes[at(x, y + dy)] == FreehandRecording::BrightStructure)
				{
					example.weight[at(x, y)] = static_cast<float>(boneBrightStructureWeight);
					break;
				}
		}
}

}    // namespace

std::vector<BoneExample> renderBoneExamples(std::uint64_t seed, int frames, bool echogenicInterfaces)
{
	std::vector<BoneExample> examples;
	Random::Generator random(seed);
	while (static_cast<int>(examples.size()) < frames)
	{
		FreehandRecording::Settings settings;
		settings.seed = random.getUniformInt<std::uint64_t>(1, 1ULL << 40);
		settings.frames = 24;
		settings.speckleContrast = random.getUniformReal(1.6, 3.6);
		settings.motion.tilt = random.getUniformReal(0.0, 8.0);
		settings.linear = random.getBernoulli(0.5);
		// The bone anywhere from 25 to 55 mm deep (the deepest beyond a convex
		// fan's reach), or in some recordings below every fan, sloping either
		// way across and along; a fat layer of differing thickness above it.
		const bool withoutBone = random.getBernoulli(boneWithoutBoneShare);
		settings.phantom.boneDepth = withoutBone ? random.getUniformReal(68.0, 90.0) : random.getUniformReal(25.0, 55.0);
		// Where the line runs into the bottom of the fan no shadow shows below
		// it; drawn from the full range such frames were too rare, and the
		// model left the line's ends at the fan's border unmarked. (Only the
		// bone model's draw: the weighting's frames stay as they were.)
		if (!echogenicInterfaces && !withoutBone && random.getBernoulli(boneAtFanBottomShare))
			settings.phantom.boneDepth = settings.linear ? random.getUniformReal(55.0, 59.0) : random.getUniformReal(44.0, 52.0);
		settings.phantom.boneSlopeAcross = random.getUniformReal(-0.15, 0.15);
		settings.phantom.boneSlopeAlong = random.getUniformReal(-0.1, 0.1);
		settings.phantom.fatDepth = random.getUniformReal(4.0, 14.0);
		const double gain = random.getUniformReal(0.7, 1.3);
		const FreehandRecording recording(settings);
		const ConvexProbe& probe = recording.probe();
		for (int k = 0; k < boneFramesPerRecording && static_cast<int>(examples.size()) < frames; ++k)
		{
			const int index = random.getUniformInt(0, recording.frames() - 1);
			std::vector<std::uint8_t> pixels = recording.renderFrame(index);
			for (std::uint8_t& v : pixels)
				v = static_cast<std::uint8_t>(std::clamp(v * gain, 0.0, 255.0));
			const auto image = boneResampled(pixels, probe.width(), probe.height(), probe.pixelSpacing(), false);
			const auto labels = boneResampled(recording.renderLabels(index), probe.width(), probe.height(), probe.pixelSpacing(), true);
			const auto* grey = dynamic_cast<const TypedImage<std::uint8_t>*>(image->get(0)->mem());
			const auto* classes = dynamic_cast<const TypedImage<std::uint8_t>*>(labels->get(0)->mem());
			if (!grey || !classes || grey->width() != classes->width() || grey->height() != classes->height())
				throw std::runtime_error("Resampling a training frame gave no 8-bit images of one size.");
			BoneExample example;
			example.width = grey->width();
			example.height = grey->height();
			const std::size_t count = static_cast<std::size_t>(example.width) * static_cast<std::size_t>(example.height);
			example.image.resize(count);
			example.target.resize(count);
			for (std::size_t i = 0; i < count; ++i)
			{
				example.image[i] = grey->pointer()[i] / 255.0f;
				const std::uint8_t label = classes->pointer()[i];
				const bool bright = label == FreehandRecording::BoneSurface || (echogenicInterfaces && label == FreehandRecording::BrightStructure);
				example.target[i] = bright ? 1.0f : 0.0f;
			}
			if (!echogenicInterfaces)
			{
				widenBoneTarget(example);
				weighBrightStructures(example, classes->pointer());
			}
			examples.push_back(std::move(example));
		}
	}
	return examples;
}

std::string boneExamplesFingerprint(const std::vector<BoneExample>& examples)
{
	// 64-bit FNV-1a over the sizes, the grey levels and the targets.
	std::uint64_t hash = 14695981039346656037ULL;
	const auto add = [&](std::uint8_t byte) {
		hash ^= byte;
		hash *= 1099511628211ULL;
	};
	const auto addWhole = [&](int value) {
		for (int shift = 0; shift < 32; shift += 8)
			add(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
	};
	for (const BoneExample& e : examples)
	{
		addWhole(e.width);
		addWhole(e.height);
		for (float v : e.image)
			add(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
		for (float v : e.target)
			add(v > 0.5f ? 1 : 0);
		for (float v : e.weight)
			add(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))));
	}
	char text[17];
	std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
	return text;
}

namespace {

constexpr const char* boneFingerprintPrefix = "# Fingerprint of the first training frames: ";

}    // namespace

std::string boneFingerprintLine(const std::vector<BoneExample>& examples)
{
	const std::size_t count = std::min(examples.size(), static_cast<std::size_t>(boneFingerprintFrames));
	return boneFingerprintPrefix + boneExamplesFingerprint(std::vector<BoneExample>(examples.begin(), examples.begin() + static_cast<std::ptrdiff_t>(count))) + "\n";
}

std::string boneFingerprintOf(const std::string& description)
{
	const std::string prefix = boneFingerprintPrefix;
	std::size_t at = 0;
	while (at < description.size())
	{
		const std::size_t end = std::min(description.find('\n', at), description.size());
		if (description.compare(at, prefix.size(), prefix) == 0 && end - at == prefix.size() + 16)
			return description.substr(at + prefix.size(), 16);
		at = end + 1;
	}
	return {};
}

}    // namespace Talvoren::Tools::Models
