/*
 * Builds a model from a description and runs it over image sets. create() reads the description
 * from disk or from the resources, resolves its engine and preprocessing, loads the model file and
 * tries it once on a small input. predict() then preprocesses the set and sends each frame through
 * runModel, which turns the image into a tensor, resizes, normalizes and pads it, and checks and
 * activates the output. Tensors are planar (batch, channel, then slowest to fastest axis), while
 * image sizes run (width, height, slices), so the helpers convert between the two orders. Failures
 * come back as null with a reason.
 */
#include "sdk/ml/MachineLearningModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/StringUtils.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/Tensor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace Talvoren::ML {

namespace {

constexpr const char* category = "ML.MachineLearningModel";
/// Model files larger than this are refused before they are read.
constexpr uint64_t maximumModelBytes = uint64_t(1) << 30;

std::optional<ByteBuffer> readFromDisk(const std::filesystem::path& path, uint64_t limit, std::string& error)
{
	std::error_code ec;
	// The size is compared with the limit before the buffer is allocated, so an oversized file
	// costs no memory. The error_code overload reports a missing file here instead of throwing.
	const uint64_t size = std::filesystem::file_size(path, ec);
	if (ec)
	{
		error = "it cannot be read (" + ec.message() + ")";
		return std::nullopt;
	}
	if (size > limit)
	{
		error = fmt::format("it is larger than {} bytes", limit);
		return std::nullopt;
	}
	std::ifstream in(path, std::ios::binary);
	ByteBuffer bytes(static_cast<size_t>(size));
	// A read that ends before the measured size also sets the stream's fail state, so a file that
	// shrank in between is refused and not returned half filled.
	if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
	{
		error = "it cannot be read";
		return std::nullopt;
	}
	return bytes;
}

// With the error_code overload, a path that cannot be examined counts as absent instead of
// throwing.
bool isFileOnDisk(const std::string& path)
{
	std::error_code ec;
	return !path.empty() && std::filesystem::exists(std::filesystem::path(path), ec);
}

/// Where the description came from, and so where its model file is looked for.
struct Origin
{
	// Decides how path is read: as a file system path when true, else as a resource name with '/'
	// between its parts.
	bool onDisk = true;
	std::string path;

	// Places the model file beside its description. On disk, "models/a.json" with "net.pt" gives
	// "models/net.pt", and with "../net.pt" gives "net.pt"; an absolute file name is taken as it
	// is. Resource names are joined as plain text, so ".." is not resolved there.
	std::string modelLocation(const std::string& file) const
	{
		if (onDisk)
		{
			const std::filesystem::path p(file);
			return (p.is_absolute() ? p : std::filesystem::path(path).parent_path() / p).lexically_normal().string();
		}
		const size_t slash = path.rfind('/');
		return slash == std::string::npos ? file : path.substr(0, slash + 1) + file;
	}

	std::optional<ByteBuffer> read(const std::string& location, uint64_t limit, std::string& error) const
	{
		if (onDisk)
		{
			if (!isFileOnDisk(location))
			{
				error = "'" + location + "' does not exist";
				return std::nullopt;
			}
			std::string reason;
			std::optional<ByteBuffer> bytes = readFromDisk(location, limit, reason);
			if (!bytes)
				error = "'" + location + "': " + reason;
			return bytes;
		}
		// A resource can be measured only once it has been fetched, so its limit is tested
		// afterwards, unlike that of a file.
		std::optional<ByteBuffer> bytes = Resource::get(location);
		if (!bytes)
			error = "the resource '" + location + "' does not exist";
		else if (bytes->size() > limit)
		{
			error = fmt::format("the resource '{}' is larger than {} bytes", location, limit);
			return std::nullopt;
		}
		return bytes;
	}
};

/// The spatial axes of a tensor of `dimension` image axes, in tensor order
/// (slices, height, width), taken from an image size (width, height, slices).
std::vector<int64_t> tensorShape(int channels, int dimension, const Eigen::Vector3i& size)
{
	// A size of (64, 32, 8) with one channel becomes (1, 1, 8, 32, 64) in 3D and (1, 1, 32, 64) in
	// 2D, where the slice count is dropped.
	std::vector<int64_t> shape{1, channels};
	if (dimension == 3)
		shape.push_back(size.z());
	shape.push_back(size.y());
	shape.push_back(size.x());
	return shape;
}

std::string shapeText(const std::vector<int64_t>& shape)
{
	std::string text = "(";
	for (size_t i = 0; i < shape.size(); ++i)
		text += (i ? ", " : "") + std::to_string(shape[i]);
	return text + ")";
}

int roundUp(int value, int multiple)
{
	// Integer division rounds up here: 17 to a multiple of 16 is (17 + 15) / 16 * 16 = 32, while
	// 16 stays 16. The multiple must be positive.
	return (value + multiple - 1) / multiple * multiple;
}

/// The image's values as the values they stand for, planar: (1, C, [D,] H, W).
Tensor imageTensor(const MemImage& image, int dimension)
{
	// A 2D shape has no slice axis, so runModel turns volumes away before it calls this.
	Tensor tensor(tensorShape(image.channels(), dimension, image.dimensions()));
	const ImageDescriptor& d = image.descriptor();
	const size_t pixels = static_cast<size_t>(d.numberOfPixels());
	const int channels = image.channels();
	float* out = tensor.data();
	// The value passed to the lambda serves only to name the pixel type T.
	dispatchPixelType(d.pixelType(), [&](auto value) {
		using T = decltype(value);
		const T* in = static_cast<const T*>(image.data());
		// The stored value is divided by the scale and then the shift is subtracted: with scale 2
		// and shift 10, a stored 100 becomes 40. Channels are interleaved in the image but planar
		// in the tensor, so with two channels, channel 1 of pixel 3 is read at index 7 and written
		// at pixels + 3.
		const double scale = d.scale(), shift = d.shift();
		for (int c = 0; c < channels; ++c)
			for (size_t p = 0; p < pixels; ++p)
				out[static_cast<size_t>(c) * pixels + p] = static_cast<float>(static_cast<double>(in[p * channels + c]) / scale - shift);
	});
	return tensor;
}

/// Linear resampling of every channel to `size`, both grids covering the same
/// extent (pixel centres at (i + 0.5) / n of it).
Tensor resizedTensor(const Tensor& in, int dimension, const Eigen::Vector3i& size)
{
	const int channels = static_cast<int>(in.size(1));
	const Eigen::Vector3i from(static_cast<int>(in.size(in.rank() - 1)), static_cast<int>(in.size(in.rank() - 2)),
		dimension == 3 ? static_cast<int>(in.size(2)) : 1);
	Tensor out(tensorShape(channels, dimension, size));
	struct Samples
	{
		std::vector<int> a, b;
		std::vector<float> w;
	};
	// Finds, for each of n output positions along an axis of m input samples, the two neighbours a
	// and b and the weight w of b. For n = 4 and m = 2 the positions are 0, 0.25, 0.75 and 1: the
	// outer two are clamped from -0.25 and 1.25 so that no sample outside the input is read. An
	// axis that keeps its size gets weight 0 throughout, and so does an axis of one sample, such
	// as the slices of a 2D image.
	auto axis = [](int n, int m) {
		Samples s;
		for (int i = 0; i < n; ++i)
		{
			const double x = std::clamp((i + 0.5) * m / n - 0.5, 0.0, double(m - 1));
			s.a.push_back(static_cast<int>(x));
			s.b.push_back(std::min(s.a.back() + 1, m - 1));
			s.w.push_back(static_cast<float>(x - s.a.back()));
		}
		return s;
	};
	const Samples sx = axis(size.x(), from.x()), sy = axis(size.y(), from.y()), sz = axis(size.z(), from.z());
	const size_t inPlane = static_cast<size_t>(from.x()) * from.y(), inChannel = inPlane * from.z();
	const size_t outPlane = static_cast<size_t>(size.x()) * size.y(), outChannel = outPlane * size.z();
	for (int c = 0; c < channels; ++c)
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					const float* src = in.data() + c * inChannel;
					auto at = [&](int zz, int yy, int xx) { return src[zz * inPlane + static_cast<size_t>(yy) * from.x() + xx]; };
					// Interpolates within one slice, first along x on two rows and then along y
					// between them; the assignment below blends two such slices along z.
					auto plane = [&](int zz) {
						const float top = at(zz, sy.a[y], sx.a[x]) * (1 - sx.w[x]) + at(zz, sy.a[y], sx.b[x]) * sx.w[x];
						const float bottom = at(zz, sy.b[y], sx.a[x]) * (1 - sx.w[x]) + at(zz, sy.b[y], sx.b[x]) * sx.w[x];
						return top * (1 - sy.w[y]) + bottom * sy.w[y];
					};
					out.data()[c * outChannel + z * outPlane + static_cast<size_t>(y) * size.x() + x] =
						plane(sz.a[z]) * (1 - sz.w[z]) + plane(sz.b[z]) * sz.w[z];
				}
	return out;
}

void normalize(Tensor& tensor, const ModelDescription::Normalization& n)
{
	// Besides skipping needless work, this protects the modes below, which dereference the
	// smallest value or divide by the count.
	if (n.mode == ModelDescription::Normalization::None || tensor.empty())
		return;
	double offset = 0.0, factor = 1.0;
	const float* begin = tensor.data();
	const float* end = begin + tensor.numberOfValues();
	switch (n.mode)
	{
		case ModelDescription::Normalization::Range:
			// Maps low to 0 and high to 1: with -100 and 300, the value 100 becomes 200 / 400 =
			// 0.5. This relies on low and high being different.
			offset = n.low;
			factor = 1.0 / (n.high - n.low);
			break;
		case ModelDescription::Normalization::MinMax:
		{
			// The extremes are taken over all channels together, so differences between channels
			// survive. If all values are equal the factor is 1, and the tensor becomes 0 without a
			// division by zero.
			const auto [lowest, highest] = std::minmax_element(begin, end);
			offset = *lowest;
			factor = *highest > *lowest ? 1.0 / (double(*highest) - *lowest) : 1.0;
			break;
		}
		case ModelDescription::Normalization::ZScore:
		{
			// Uses the mean and the population deviation (divided by the count) of all channels
			// together: values 1 and 3 have mean 2 and deviation 1, and become -1 and 1. A
			// constant tensor becomes 0.
			const double count = static_cast<double>(tensor.numberOfValues());
			const double mean = std::accumulate(begin, end, 0.0) / count;
			double squares = 0.0;
			for (const float* v = begin; v != end; ++v)
				squares += (*v - mean) * (*v - mean);
			const double deviation = std::sqrt(squares / count);
			offset = mean;
			factor = deviation > 0.0 ? 1.0 / deviation : 1.0;
			break;
		}
		case ModelDescription::Normalization::None: break;
	}
	// Clipping applies to Range alone, because there values may lie outside low and high; MinMax
	// lands in 0 to 1 by construction, and ZScore is meant to leave it.
	const bool clip = n.mode == ModelDescription::Normalization::Range && n.clip;
	for (float* v = tensor.data(); v != tensor.data() + tensor.numberOfValues(); ++v)
	{
		const double mapped = (*v - offset) * factor;
		*v = static_cast<float>(clip ? std::clamp(mapped, 0.0, 1.0) : mapped);
	}
}

/// The tensor padded with zeros at the far end of every spatial axis.
Tensor padded(const Tensor& in, int dimension, const Eigen::Vector3i& size)
{
	const Eigen::Vector3i from(static_cast<int>(in.size(in.rank() - 1)), static_cast<int>(in.size(in.rank() - 2)),
		dimension == 3 ? static_cast<int>(in.size(2)) : 1);
	if (from == size)
		return in;
	const int channels = static_cast<int>(in.size(1));
	// Only the input's rows are copied, so the margin relies on a new Tensor starting out as
	// zeros. Each axis of size must be at least as long as the input's, which roundUp ensures in
	// runModel.
	Tensor out(tensorShape(channels, dimension, size));
	for (int c = 0; c < channels; ++c)
		for (int z = 0; z < from.z(); ++z)
			for (int y = 0; y < from.y(); ++y)
			{
				// Both offsets count whole rows and then multiply by the row length, which differs
				// between the tensors: padding 3 x 2 to 4 x 4 moves row 1 from offset 3 to offset
				// 4.
				const float* src = in.data() + ((static_cast<size_t>(c) * from.z() + z) * from.y() + y) * from.x();
				float* dst = out.data() + ((static_cast<size_t>(c) * size.z() + z) * size.y() + y) * size.x();
				std::copy(src, src + from.x(), dst);
			}
	return out;
}

/// Whether the model's output fits the description for an input of `inputShape`.
bool checkOutput(const Tensor& out, const std::vector<int64_t>& inputShape, const ModelDescription::Output& declared, std::string& error)
{
	const bool image = declared.prediction == ImagePrediction;
	// An image output must have as many axes as the input, but its spatial sizes may differ, so a
	// model can answer on a coarser grid. Other outputs must be exactly (1, channels).
	const int rank = image ? static_cast<int>(inputShape.size()) : 2;
	// The rank is compared first, so that the sizes of axes 0 and 1 are asked for only when the
	// shape has the expected number of axes.
	bool fits = out.rank() == rank && out.size(0) == 1 && out.size(1) == declared.channels;
	for (int a = 2; a < out.rank() && fits; ++a)
		fits = out.size(a) > 0;
	if (fits)
	{
		// A map of NaN would pass every threshold test as "no" and look like an empty result.
		const float* values = out.data();
		for (size_t i = 0; i < out.numberOfValues(); ++i)
			if (!std::isfinite(values[i]))
			{
				error = fmt::format("the module returns {} (value {} of its output of the shape {}): its weights or its input are unusable",
					std::isnan(values[i]) ? "NaN" : "an infinite value", i, out.shapeText());
				return false;
			}
		return true;
	}
	error = fmt::format("the module returns the shape {} for an input of the shape {}, where the description declares {} channel{} for its '{}' output",
		out.shapeText(), shapeText(inputShape), declared.channels, declared.channels == 1 ? "" : "s",
		predictionOutputName(declared.prediction));
	return false;
}

void activate(Tensor& t, ModelDescription::Activation activation)
{
	const size_t channels = static_cast<size_t>(t.size(1));
	const size_t perChannel = channels ? t.numberOfValues() / channels : 0;
	float* v = t.data();
	switch (activation)
	{
		case ModelDescription::Activation::None: return;
		case ModelDescription::Activation::Sigmoid:
			for (size_t i = 0; i < t.numberOfValues(); ++i)
				v[i] = 1.0f / (1.0f + std::exp(-v[i]));
			return;
		case ModelDescription::Activation::Softmax:
			for (size_t p = 0; p < perChannel; ++p)
			{
				// Subtracting the pixel's highest value leaves the result unchanged but keeps
				// every exponent at or below 0, so exp cannot overflow and the sum is at least 1.
				// Inputs of 1000 and 999 become 1 and 0.368, and then 0.731 and 0.269.
				float highest = v[p];
				for (size_t c = 1; c < channels; ++c)
					highest = std::max(highest, v[c * perChannel + p]);
				float sum = 0.0f;
				for (size_t c = 0; c < channels; ++c)
					sum += (v[c * perChannel + p] = std::exp(v[c * perChannel + p] - highest));
				for (size_t c = 0; c < channels; ++c)
					v[c * perChannel + p] /= sum;
			}
			return;
		case ModelDescription::Activation::ArgMax:
		{
			std::vector<int64_t> shape = t.shape();
			shape[1] = 1;
			Tensor labels(shape);
			for (size_t p = 0; p < perChannel; ++p)
			{
				// The strict comparison below lets the lowest channel win a tie.
				size_t best = 0;
				for (size_t c = 1; c < channels; ++c)
					if (v[c * perChannel + p] > v[best * perChannel + p])
						best = c;
				labels.data()[p] = static_cast<float>(best);
			}
			// Replaces the channels by one channel of indices; v pointed into the old tensor and
			// must not be used after this.
			t = std::move(labels);
			return;
		}
	}
}

// One channel of 0 and 1: whether the chosen channel reaches the threshold.
void modelThresholdChannel(Tensor& t, int channel, double threshold)
{
	const size_t channels = static_cast<size_t>(t.size(1));
	const size_t perChannel = channels ? t.numberOfValues() / channels : 0;
	std::vector<int64_t> shape = t.shape();
	shape[1] = 1;
	Tensor labels(shape);
	// The chosen channel must exist in t, as its plane is addressed directly. The comparison
	// includes the threshold itself, so 0.5 against 0.5 gives 1.
	const float* v = t.data() + static_cast<size_t>(channel) * perChannel;
	for (size_t p = 0; p < perChannel; ++p)
		labels.data()[p] = v[p] >= threshold ? 1.0f : 0.0f;
	t = std::move(labels);
}

template <typename T>
std::unique_ptr<MemImage> planarToImage(const Tensor& t, const Eigen::Vector3i& size, const Eigen::Vector3i& padded)
{
	const int channels = static_cast<int>(t.size(1));
	auto image = std::make_unique<TypedImage<T>>(ImageDescriptor(Utils::pixelTypeId<T>(), size, channels));
	for (int c = 0; c < channels; ++c)
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
			{
				// Rows are stepped by the full grid's length but copied only up to the kept size:
				// with a grid 32 wide of which 30 are kept, row y starts at y * 32 and its last
				// two values are left out.
				const float* src = t.data() + ((static_cast<size_t>(c) * padded.z() + z) * padded.y() + y) * padded.x();
				for (int x = 0; x < size.x(); ++x)
					image->at(x, y, z, c) = TypedImage<T>::convert(src[x]);
			}
	return image;
}

/// A model's prediction for one image: the output values and which part of
/// their grid covers the image (the rest lies over the padding).
struct Prediction
{
	Tensor values;
	// Outputs without a spatial grid keep these ones, so planarToImage turns them into a single
	// pixel with one value per channel.
	Eigen::Vector3i layout = Eigen::Vector3i::Ones();
	Eigen::Vector3i kept = Eigen::Vector3i::Ones();
};

// The order of steps matters: normalizing after the resize but before the padding keeps the
// padding zeros out of the minimum, maximum, mean and deviation.
bool runModel(Engine::Model& model, const ModelDescription& description, const ModelDescription::Output& declared, const MemImage& image,
	Prediction& prediction, std::string& error)
{
	const ModelDescription::Input& in = description.input;
	if (image.channels() != in.channels)
	{
		error = fmt::format("it has {} channel{}, the model takes {}", image.channels(), image.channels() == 1 ? "" : "s", in.channels);
		return false;
	}
	if (in.dimension == 2 && image.slices() > 1)
	{
		error = "it is a volume, the model takes 2D images";
		return false;
	}
	Tensor tensor = imageTensor(image, in.dimension);
	// From here on, size is the extent of real content without padding; the kept part of the
	// output is computed from it later.
	Eigen::Vector3i size = image.dimensions();
	if (in.size)
	{
		for (size_t a = 0; a < in.size->size(); ++a)
			size[static_cast<int>(a)] = (*in.size)[a];
		tensor = resizedTensor(tensor, in.dimension, size);
	}
	normalize(tensor, in.normalization);
	// A width of 100 with multiples of 16 is padded to 112. For 2D input the slice count stays 1,
	// whatever the multiple.
	const Eigen::Vector3i paddedSize(roundUp(size.x(), in.multipleOf), roundUp(size.y(), in.multipleOf),
		in.dimension == 3 ? roundUp(size.z(), in.multipleOf) : 1);
	tensor = padded(tensor, in.dimension, paddedSize);
	// The output is examined only if forward succeeded, since its content is undefined otherwise.
	if (!model.forward(tensor, prediction.values, error) || !checkOutput(prediction.values, tensor.shape(), declared, error))
		return false;
	if (declared.prediction == ImagePrediction)
	{
		// The grid may be coarser than the input, so the padding is cut in proportion: width 100
		// padded to 112 and an output 56 wide gives 56 * 100 / 112 = 50 kept columns. At least one
		// is kept on each axis, so a strongly reduced axis cannot round down to nothing.
		const Tensor& out = prediction.values;
		prediction.layout = Eigen::Vector3i(static_cast<int>(out.size(out.rank() - 1)), static_cast<int>(out.size(out.rank() - 2)),
			in.dimension == 3 ? static_cast<int>(out.size(2)) : 1);
		// The padding's share of the output goes; the rest covers the image.
		for (int a = 0; a < 3; ++a)
			prediction.kept[a] = std::max(1, static_cast<int>(std::lround(double(prediction.layout[a]) * size[a] / paddedSize[a])));
	}
	// The threshold comes after the activation and therefore applies to activated values, for
	// example to sigmoid results between 0 and 1.
	activate(prediction.values, declared.activation);
	if (declared.threshold)
		modelThresholdChannel(prediction.values, declared.thresholdChannel, *declared.threshold);
	return true;
}

}    // namespace

MachineLearningModel::~MachineLearningModel() = default;

// Hands back a model only after every step has succeeded. Each failure goes through fail(), which
// puts the same escaped text into the log and, if given, into why; exceptions end there too.
std::unique_ptr<MachineLearningModel> MachineLearningModel::create(const std::string& path, PredictionOutput prediction, std::string* why)
{
	// Names inside a damaged description or model file may hold any bytes;
	// the message shows them escaped.
	auto fail = [&](const std::string& reason) -> std::unique_ptr<MachineLearningModel> {
		const std::string shown = String::printable(reason);
		if (why)
			*why = shown;
		Log::log(Log::Error, category, "Cannot create a model from '" + String::printable(path) + "': " + shown + ".");
		return nullptr;
	};
	try
	{
		// The disk comes first, so an existing file hides a resource of the same name. The model
		// file is later looked for in the same place.
		Origin origin{isFileOnDisk(path), path};
		if (!origin.onDisk && !Resource::exists(path))
			return fail("there is no such file, nor a resource of that name");
		std::string error;
		std::optional<ByteBuffer> text = origin.read(path, ModelDescription::maximumBytes, error);
		if (!text)
			return fail("the description cannot be read: " + error);
		std::optional<ModelDescription> description = ModelDescription::parse(text->view().asStringView(), error);
		if (!description)
			return fail("the description " + error);
		const ModelDescription::Output* output = description->output(prediction);
		if (!output)
			return fail(fmt::format("the description declares no '{}' output", predictionOutputName(prediction)));

		std::unique_ptr<MachineLearningModel> model(new MachineLearningModel);
		model->m_path = path;
		// Copied, so that m_output does not depend on the local description, which is moved away
		// further down.
		model->m_output = *output;
		// The model holds a share of its engine, so unregistering the engine later does not take
		// it away from a model in use.
		model->m_engine = Engine::find(description->engine);
		if (!model->m_engine || !model->m_engine->supportsDevice(ComputingDevice::CPU))
		{
			std::string names;
			for (const std::string& name : Engine::registeredNames())
				names += (names.empty() ? "" : ", ") + name;
			return fail("the engine '" + description->engine + "' is not registered (registered: " + (names.empty() ? "none" : names) + ")");
		}

		for (const auto& [name, settings] : description->preprocessing)
		{
			if (!getCppOperationFactory().isRegistered(name))
				return fail("the preprocessing operation '" + name + "' is unknown");
			// Created without settings, so that the given keys can be compared with its parameters
			// before configure() applies them. If the creator gives null, the key loop has nothing
			// to visit and the test after it reports the failure.
			std::shared_ptr<Operation> operation = getCppOperationFactory().create(name, std::nullopt);
			// A setting the operation does not have would otherwise be dropped unnoticed.
			for (const std::string& key : operation ? settings.paramKeys() : std::vector<std::string>())
			{
				const auto& known = operation->parameters();
				if (std::none_of(known.begin(), known.end(), [&](const ParameterBase* p) { return p->name() == key; }))
				{
					std::string names;
					for (const ParameterBase* p : known)
						names += (names.empty() ? "" : ", ") + p->name();
					return fail("the preprocessing operation '" + name + "' has no setting '" + key + "' (its settings: " +
						(names.empty() ? std::string("none") : names) + ")");
				}
			}
			if (!operation || !operation->configure(settings))
				return fail("the preprocessing operation '" + name + "' refuses its settings");
			model->m_preprocessing.add(std::move(operation));
		}

		const std::string modelLocation = origin.modelLocation(description->modelFile);
		std::optional<ByteBuffer> bytes = origin.read(modelLocation, maximumModelBytes, error);
		if (!bytes)
			return fail("the model file " + error);
		// The bytes are released when create() returns, so the loaded model must not keep the view
		// it was given.
		model->m_model = model->m_engine->load(bytes->view(), error);
		if (!model->m_model)
			return fail("the model file '" + modelLocation + "' cannot be loaded by the engine '" + description->engine + "': " + error);
		model->m_description = std::move(*description);

		// One run on a small input of the declared form shows whether the
		// module gives what the description promises.
		const ModelDescription::Input& in = model->m_description.input;
		// The probe's side is the smallest allowed multiple that reaches 16: 16 for multiples of
		// 1, 20 for 10 and 32 for 32. A declared input size replaces it and is rounded up just as
		// runModel pads.
		const int side = roundUp(16, in.multipleOf);
		Eigen::Vector3i size(side, side, in.dimension == 3 ? side : 1);
		if (in.size)
			for (size_t a = 0; a < in.size->size(); ++a)
				size[static_cast<int>(a)] = roundUp((*in.size)[a], in.multipleOf);
		const Tensor probe(tensorShape(in.channels, in.dimension, size));
		Tensor result;
		if (!model->m_model->forward(probe, result, error))
			return fail("the module fails on an input of the shape " + probe.shapeText() + ": " + error);
		// The raw output is checked before any activation, so the declared channel count is that
		// of the module itself, not of the label map made from it.
		if (!checkOutput(result, probe.shape(), model->m_output, error))
			return fail(error);
		return model;
	}
	catch (const std::exception& e)
	{
		return fail(e.what());
	}
	catch (...)
	{
		return fail("an unknown error");
	}
}

// Gives one map per input image, or null with the reason in m_lastError. A failure at any image
// discards the maps made so far.
std::unique_ptr<SharedImageSet> MachineLearningModel::predict(const SharedImageSet& input)
{
	auto fail = [&](const std::string& reason) -> std::unique_ptr<SharedImageSet> {
		m_lastError = String::printable(reason);
		Log::log(Log::Error, category, "Prediction with the model '" + String::printable(m_path) + "' failed: " + m_lastError + ".");
		return nullptr;
	};
	// Cleared first, so that a successful run does not leave the reason of an earlier one behind.
	m_lastError.clear();
	try
	{
		if (input.empty())
			return fail("the input holds no images");
		Progress::Task task(m_progress, input.size(), "Running the model");
		std::shared_ptr<const SharedImageSet> work;
		// Without preprocessing, the pointer merely refers to the caller's set: its deleter does
		// nothing, so the input is neither copied nor freed.
		if (m_preprocessing.empty())
			work = std::shared_ptr<const SharedImageSet>(&input, [](const SharedImageSet*) {});
		else
		{
			// The pixels are shared only if no operation modifies its input; otherwise a deep copy
			// keeps the caller's images unchanged.
			std::shared_ptr<SharedImageSet> copy =
				input.clone(m_preprocessing.doesNotModifyInput() ? SharedImageSet::ShareImages : SharedImageSet::CloneDeep);
			try
			{
				work = m_preprocessing.process(std::move(copy));
			}
			catch (const std::exception& e)
			{
				return fail(std::string("the preprocessing fails: ") + e.what());
			}
			// The loop below pairs image i of the preprocessed set with timestamp i of the input,
			// so the counts must agree.
			if (!work || work->size() != input.size())
				return fail(fmt::format("the preprocessing gives {} images for {}", work ? work->size() : 0, input.size()));
		}

		auto result = std::make_unique<SharedImageSet>();
		// Both ways give whole numbers in a single channel, so the result is marked as a label
		// set.
		const bool labels = m_output.activation == ModelDescription::Activation::ArgMax || m_output.threshold.has_value();
		for (int i = 0; i < work->size(); ++i)
		{
			// Cancelling takes effect between images, not within a run. It also returns null, but
			// is logged as information instead of an error.
			if (task.wasCanceled())
			{
				m_lastError = "it was cancelled";
				Log::log(Log::Info, category, "Prediction with the model '" + m_path + "' was cancelled.");
				return nullptr;
			}
			const SharedImage* frame = work->get(i);
			const MemImage* mem = frame ? frame->mem() : nullptr;
			if (!mem)
				return fail(fmt::format("image {} has no pixels", i));
			Prediction prediction;
			std::string error;
			if (!runModel(*m_model, m_description, m_output, *mem, prediction, error))
				return fail(fmt::format("image {}: {}", i, error));
			const Eigen::Vector3i& size = prediction.kept;
			std::unique_ptr<MemImage> map = m_output.pixelType == UByte ? planarToImage<uint8_t>(prediction.values, size, prediction.layout)
																		: planarToImage<float>(prediction.values, size, prediction.layout);
			// The map spans the same extent as the frame it came from, whatever its resolution:
			// 200 mm over 50 columns gives a spacing of 4 mm.
			const Eigen::Vector3d extent = mem->descriptor().extent();
			map->setSpacing(Eigen::Vector3d(extent.x() / size.x(), extent.y() / size.y(), extent.z() / size.z()), mem->isMetric());
			auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(map)));
			shared->setMatrix(work->matrix(i));
			// The timestamps come from the original input, while the matrices come from the
			// preprocessed set, whose geometry the map follows.
			const int index = input.hasTimestamps() ? result->add(shared, input.timestamp(i)) : result->add(shared);
			result->setMatrix(work->matrix(i), index);
			task.setCurrentStep(i + 1);
		}
		result->setProperties(input.properties());
		// Label maps return here as a plain set, even for tracked input.
		if (labels)
		{
			result->setModality(Data::Label);
			return result;
		}
		// A map of a tracked set (a sweep) is one too: same class, tracking,
		// timestamps and frame geometry, so that it can be compounded and
		// moved with its input. The maps cover the frames' extent, so the
		// geometry in image millimetres still fits them.
		if (dynamic_cast<const TrackedSharedImageSet*>(&input))
		{
			// Cloning with shared images takes over the set's class without copying pixels that
			// are replaced in the next loop anyway.
			std::unique_ptr<SharedImageSet> tracked = input.clone(SharedImageSet::ShareImages);
			for (int i = 0; i < result->size(); ++i)
				tracked->replace(i, std::shared_ptr<MemImage>(result->mem(i)->clone()));
			tracked->setProperties(input.properties());
			return tracked;
		}
		return result;
	}
	catch (const std::exception& e)
	{
		return fail(e.what());
	}
	catch (...)
	{
		return fail("an unknown error");
	}
}

}    // namespace Talvoren::ML
