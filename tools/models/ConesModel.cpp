#include "tools/models/ConesModel.h"

#include "sdk/core/File.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/ResampleOperation.h"
#include "tools/models/UNet.h"
#include "tools/phantom/ConePhantom.h"

#include <ATen/Parallel.h>
#include <Eigen/Geometry>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace Talvoren::Tools::Models {

namespace {

constexpr std::uint64_t conesSeed = 20260514;
constexpr int conesSteps = 600;
constexpr int conesFrames = 320;
constexpr int conesBatchSize = 8;
constexpr int conesCropSide = 96;
const UNetShape conesShape{3, 8, 1, 3};

Eigen::Matrix4d conesRotation(const Eigen::Vector3d& axis, double degrees)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis).toRotationMatrix();
	return m;
}

/// A layout of one to six cones of any height the calibration may meet,
/// their feet apart, around the plate's centre.
std::vector<ConePhantom::Cone> conesLayout(Random::Generator& random)
{
	std::vector<ConePhantom::Cone> cones;
	const int wanted = random.getUniformInt(1, 6);
	for (int attempt = 0; attempt < 200 && static_cast<int>(cones.size()) < wanted; ++attempt)
	{
		ConePhantom::Cone cone;
		cone.height = random.getUniformReal(8.0, 34.0);
		cone.radius = cone.height * random.getUniformReal(0.35, 0.7);
		const double angle = random.getUniformReal(0.0, 2.0 * std::numbers::pi);
		cone.base = random.getUniformReal(0.0, 32.0) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
		bool apart = true;
		for (const ConePhantom::Cone& other : cones)
			apart = apart && (other.base - cone.base).norm() > other.radius + cone.radius + 1.0;
		if (apart)
			cones.push_back(cone);
	}
	return cones;
}

std::shared_ptr<SharedImageSet> conesResampled(std::shared_ptr<TypedImage<std::uint8_t>> image, bool labels)
{
	auto set = std::make_shared<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	if (labels)
		set->setModality(Data::Label);
	ML::ResampleOperation resample(Eigen::Vector3d(conesModelSpacing, conesModelSpacing, 1.0));
	return resample.process(std::move(set));
}

}    // namespace

ConesExample renderConesExample(std::uint64_t seed, int index)
{
	Random::Generator random(seed * 1000003ULL + static_cast<std::uint64_t>(index));
	const ConePhantom phantom(conesLayout(random), random.getUniformReal(1.8, 2.2), random.getUniformReal(45.0, 80.0));

	ConvexProbe::Shape shape;
	shape.pixelSpacing = random.getUniformReal(0.25, 0.4);
	shape.shortRadius = random.getUniformReal(20.0, 40.0);
	shape.longRadius = shape.shortRadius + random.getUniformReal(55.0, 70.0);
	shape.openingAngle = random.getUniformReal(26.0, 38.0);
	const ConvexProbe probe(shape);

	ConeAppearance look;
	look.water = random.getUniformReal(0.0, 15.0);
	look.coneInside = random.getUniformReal(35.0, 120.0);
	look.coneWall = random.getUniformReal(120.0, 240.0);
	look.wallThickness = random.getUniformReal(0.5, 1.2);
	look.plate = random.getUniformReal(150.0, 250.0);
	look.plateUnderCone = random.getUniformReal(0.5, 1.0);
	look.shadow = random.getUniformReal(0.0, 15.0);
	look.speckleContrast = random.getUniformReal(1.5, 3.5);
	look.speckleGrain = random.getUniformReal(0.3, 0.6);
	look.attenuation = random.getUniformReal(0.2, 0.9);
	look.gain = random.getUniformReal(0.7, 1.3);
	look.noise = random.getUniformReal(1.0, 5.0);
	look.speckleSeed = random.getUniformInt<std::uint64_t>(1, 1ULL << 40);

	// The image plane: mostly through a cone at some distance from its axis
	// (more often near the tip), otherwise anywhere over the plate.
	const double azimuth = random.getUniformReal(0.0, 2.0 * std::numbers::pi);
	const Eigen::Vector3d across(std::cos(azimuth), 0.0, std::sin(azimuth));
	const Eigen::Vector3d along(-std::sin(azimuth), 0.0, std::cos(azimuth));
	Eigen::Vector3d centre(random.getUniformReal(-30.0, 30.0), 0.0, random.getUniformReal(-30.0, 30.0));
	if (!phantom.cones().empty() && random.getBernoulli(0.8))
	{
		const ConePhantom::Cone& cone = phantom.cones()[static_cast<std::size_t>(random.getUniformInt(0, static_cast<int>(phantom.cones().size()) - 1))];
		const double u = random.getUniformReal(-1.0, 1.0);
		const Eigen::Vector3d foot(cone.base.x(), 0.0, cone.base.y());
		centre = foot + u * std::abs(u) * cone.radius * along + random.getUniformReal(-20.0, 20.0) * across;
	}
	const double depth = random.getUniformReal(38.0, shape.longRadius - shape.shortRadius - 6.0);
	Eigen::Matrix4d face = Eigen::Matrix4d::Identity();
	face.block<3, 1>(0, 0) = across;
	face.block<3, 1>(0, 1) = Eigen::Vector3d::UnitY();
	face.block<3, 1>(0, 2) = along;
	face.block<3, 1>(0, 3) = centre - depth * Eigen::Vector3d::UnitY();
	const Eigen::Matrix4d imageToPhantom = face * conesRotation(Eigen::Vector3d::UnitX(), random.getUniformReal(-15.0, 15.0)) *
	                                       conesRotation(Eigen::Vector3d::UnitZ(), random.getUniformReal(-10.0, 10.0)) * probe.imageToFace();

	const ConeFrame frame = renderConeFrame(phantom, probe, look, imageToPhantom, random.getUniformInt<std::uint64_t>(1, 1ULL << 40));
	const std::shared_ptr<SharedImageSet> image = conesResampled(frame.image, false);
	const std::shared_ptr<SharedImageSet> labels = conesResampled(frame.labels, true);
	const auto* grey = dynamic_cast<const TypedImage<std::uint8_t>*>(image->get(0)->mem());
	const auto* classes = dynamic_cast<const TypedImage<std::uint8_t>*>(labels->get(0)->mem());
	if (!grey || !classes || grey->width() != classes->width() || grey->height() != classes->height())
		throw std::runtime_error("Resampling a training frame gave no 8-bit images of one size.");
	ConesExample example;
	example.width = grey->width();
	example.height = grey->height();
	const std::size_t count = static_cast<std::size_t>(example.width) * static_cast<std::size_t>(example.height);
	example.image.resize(count);
	example.labels.resize(count);
	for (std::size_t i = 0; i < count; ++i)
	{
		example.image[i] = grey->pointer()[i] / 255.0f;
		example.labels[i] = classes->pointer()[i];
	}
	return example;
}

std::pair<torch::Tensor, torch::Tensor> conesBatch(const std::vector<ConesExample>& examples, std::uint64_t seed, int count, int side)
{
	Random::Generator random(seed);
	torch::Tensor images = torch::zeros({count, 1, side, side}, torch::kFloat);
	torch::Tensor labels = torch::zeros({count, side, side}, torch::kLong);
	float* imageValues = images.data_ptr<float>();
	std::int64_t* labelValues = labels.data_ptr<std::int64_t>();
	for (int n = 0; n < count; ++n)
	{
		const ConesExample& e = examples[static_cast<std::size_t>(random.getUniformInt(0, static_cast<int>(examples.size()) - 1))];
		const int x0 = e.width > side ? random.getUniformInt(0, e.width - side) : 0;
		const int y0 = e.height > side ? random.getUniformInt(0, e.height - side) : 0;
		for (int y = 0; y < std::min(side, e.height); ++y)
			for (int x = 0; x < std::min(side, e.width); ++x)
			{
				const std::size_t from = static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(e.width) + static_cast<std::size_t>(x0 + x);
				const std::size_t to = (static_cast<std::size_t>(n) * side + y) * side + x;
				imageValues[to] = e.image[from];
				labelValues[to] = e.labels[from];
			}
	}
	return {images, labels};
}

namespace {

/// The description of the network in `file`, run by `engine`; the ONNX
/// graph's says which module it was exported from.
std::string conesDescription(const char* engine, const char* file)
{
	const std::string origin = std::string(engine) == "onnx" ? "\n  The network of ConesCalibration.pt as an ONNX graph (the same labels)." : "";
	return fmt::format(R"(name: cone segmentation
description: >-
  Labels every frame of a sweep over the cone calibration phantom: 0 background,
  1 the plate's surface, 2 cones, at {0} mm pixels times the phantom's scale.
  Trained by talvoren-models on frames the phantom tool renders; it has never
  seen a real phantom.{2}
engine: {3}
modelFile: {4}
input:
  channels: 1
  dimension: 2
  multipleOf: {1}
  normalization:
    mode: range
    range: [0, 255]
preprocessing:
  - operation: Resample
    target_spacing: [{0}, {0}, 1]
outputs:
  - prediction: image
    channels: 3
    activation: argmax
    pixelType: uint8
)",
	                   conesModelSpacing, 1 << (conesShape.levels - 1), origin, engine, file);
}

bool conesWrite(const std::filesystem::path& path, const std::string& text, std::string& error)
{
	if (Filesystem::File(Filesystem::Path(path.string())).writeAtomically(ByteBufferView(text)))
		return true;
	error = "cannot write " + path.string();
	return false;
}

bool trainConesModel(const std::filesystem::path& folder, const TrainingOptions& options, TrainingReport& report, std::string& error)
{
	at::set_num_threads(1);
	const int steps = options.steps > 0 ? options.steps : conesSteps;
	const int frames = options.frames > 0 ? options.frames : conesFrames;
	const auto started = std::chrono::steady_clock::now();
	auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

	const bool fromWeights = !options.weights.empty();
	std::vector<ConesExample> examples;
	const int rendered = fromWeights ? 1 : frames;
	examples.reserve(static_cast<std::size_t>(rendered));
	for (int i = 0; i < rendered; ++i)
		examples.push_back(renderConesExample(conesSeed, i));
	if (options.verbose)
		std::printf("cones: %d frames rendered in %.1f s\n", rendered, seconds());

	UNet net(conesShape, conesSeed);
	if (fromWeights && !net.loadModule(options.weights, error))
		return false;
	UNetTraining training;
	training.steps = steps;
	training.onStep = [&](int step, float loss) {
		if (options.verbose && (step % 50 == 0 || step + 1 == steps))
			std::printf("cones: step %d loss %.4f (%.0f s)\n", step, loss, seconds());
	};
	const std::vector<float> losses = fromWeights ? std::vector<float>{0.0f} : net.train(
		[&](int step) {
			auto [images, labels] = conesBatch(examples, conesSeed + 1 + static_cast<std::uint64_t>(step), conesBatchSize, conesCropSide);
			return UNetBatch{images, labels};
		},
		training);
	report.firstLoss = losses.front();
	report.lastLoss = losses.back();

	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		error = "cannot create " + folder.string() + ": " + ec.message();
		return false;
	}
	// The exported module must give what the trained network gives, on a whole frame.
	const ConesExample& first = examples.front();
	const torch::Tensor sample = torch::from_blob(const_cast<float*>(first.image.data()), {1, 1, first.height, first.width}, torch::kFloat);
	const std::filesystem::path module = folder / "ConesCalibration.pt";
	if (!fromWeights)
	{
		if (!net.exportModule(module, sample, error))
			return false;
	}
	else if (!std::filesystem::equivalent(options.weights, module, ec))
	{
		// The module stays byte for byte what was trained.
		std::filesystem::copy_file(options.weights, module, std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
		{
			error = "cannot copy " + options.weights.string() + " to " + module.string() + ": " + ec.message();
			return false;
		}
	}
	// The same network for the engine "onnx", which runs it several times
	// faster; the sample padded as the description pads frames, to a multiple
	// of the pooling the graph's Resize undoes.
	const int multiple = 1 << (conesShape.levels - 1);
	const torch::Tensor padded =
		torch::constant_pad_nd(sample, {0, (multiple - first.width % multiple) % multiple, 0, (multiple - first.height % multiple) % multiple});
	if (!net.exportOnnx(folder / "ConesCalibration.onnx", padded, error))
		return false;
	if (!conesWrite(folder / "ConesCalibration.yaml", conesDescription("torch", "ConesCalibration.pt"), error) ||
	    !conesWrite(folder / "ConesCalibration-ONNX.yaml", conesDescription("onnx", "ConesCalibration.onnx"), error))
		return false;
	report.files = {module, folder / "ConesCalibration.yaml", folder / "ConesCalibration.onnx", folder / "ConesCalibration-ONNX.yaml"};
	if (options.verbose)
		std::printf("cones: %lld parameters, trained in %.0f s\n", static_cast<long long>(net.parameterCount()), seconds());
	return true;
}

}    // namespace

const ModelTrainer conesModelTrainer{"cones", "cone-phantom segmentation (ConesCalibration.pt/.onnx, .yaml, -ONNX.yaml): plate and cones in every frame",
                                     &trainConesModel};

}    // namespace Talvoren::Tools::Models
