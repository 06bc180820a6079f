// Feeds arbitrary bytes to MachineLearningModel::create as a model
// description served by a repository ("Models/Fuzz/Model.yaml"), beside three
// model files: a module that scales its input, one that triples its
// channels, and one of random bytes. Whatever the description says, create
// gives a model or null and never throws; a model then predicts on two
// small tracked frames, giving a result or null.
//
// The seeds in corpus/fuzz_model_description name those files.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

namespace {

using namespace Talvoren;

[[noreturn]] void failure(const char* what)
{
	std::fprintf(stderr, "fuzz check failed: %s\n", what);
	std::abort();
}

/// Serves the current input as the description, and the fixed model files.
class FuzzRepository : public Resource::Repository
{
public:
	std::string name() const override { return "FuzzModels"; }
	bool contains(std::string_view key) const override { return key == descriptionKey || m_files.count(std::string(key)); }
	std::optional<ByteBuffer> fetch(std::string_view key) const override
	{
		if (key == descriptionKey)
			return ByteBuffer(ByteBufferView(m_description.data(), m_description.size()));
		auto it = m_files.find(std::string(key));
		return it == m_files.end() ? std::nullopt : std::optional<ByteBuffer>(ByteBuffer(it->second.view()));
	}

	void setDescription(const uint8_t* data, size_t size) { m_description.assign(reinterpret_cast<const char*>(data), size); }
	void addFile(std::string key, ByteBuffer bytes) { m_files.emplace(std::move(key), std::move(bytes)); }

	static constexpr std::string_view descriptionKey = "Models/Fuzz/Model.yaml";

private:
	std::string m_description;
	std::map<std::string, ByteBuffer> m_files;
};

FuzzRepository& repository()
{
	static FuzzRepository* r = new FuzzRepository;
	return *r;
}

ByteBuffer module(const std::string& source, bool scaling)
{
	ML::TorchScriptWriter writer("Fuzz");
	if (scaling)
		writer.addParameter("factor", ML::Tensor({1}, {2.0f}));
	writer.define(source);
	std::string error;
	std::optional<ByteBuffer> bytes = writer.save(error);
	if (!bytes)
		failure(("cannot write a module: " + error).c_str());
	return std::move(*bytes);
}

std::unique_ptr<SharedImageSet> frames()
{
	auto set = std::make_unique<SharedImageSet>();
	for (int f = 0; f < 2; ++f)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 12, 9));
		for (int i = 0; i < 12 * 9; ++i)
			image->pointer()[i] = static_cast<uint8_t>(i * 7 + f);
		image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		const int index = set->add(std::static_pointer_cast<MemImage>(image));
		set->setMatrix(Pose::eulerToMat(std::vector<double>{1.0, 2.0, 3.0 * f, 10.0, 5.0 * f, 0.0}), index);
	}
	return set;
}

/// Preprocessing that would blow the frames up to gigabytes is left out of
/// prediction (the resampler refuses such sizes itself; this keeps the
/// fuzzer within its memory limit on the way there).
bool reasonable(ML::MachineLearningModel& model)
{
	for (const auto& op : model.preprocessingSequence().operations())
		if (auto* resample = dynamic_cast<ML::ResampleOperation*>(op.get()))
			if ((resample->targetSpacing.value().array() < 0.02).any())
				return false;
	return true;
}

}    // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Log::setConsoleLevel(Log::Fatal + 1);
	if (auto torch = ML::Engine::find("torch"))
		torch->setThreadCount(1);
	repository().addFile("Models/Fuzz/Scale.pt", module("def forward(self, x):\n    return x * self.factor\n", true));
	repository().addFile("Models/Fuzz/Three.pt", module("def forward(self, x):\n    return torch.cat([x, x, x], 1)\n", false));
	std::mt19937 random(11);
	ByteBuffer noise(2048);
	for (uint8_t& b : noise)
		b = static_cast<uint8_t>(random());
	repository().addFile("Models/Fuzz/Noise.pt", std::move(noise));
	Resource::addRepository(&repository());
	// libtorch sets up its registries at its first model; doing that here
	// keeps those lasting allocations out of the leak check of the first input.
	const std::string warmUp = "engine: torch\nmodelFile: Scale.pt\noutputs:\n  - channels: 1\n";
	repository().setDescription(reinterpret_cast<const uint8_t*>(warmUp.data()), warmUp.size());
	auto model = ML::MachineLearningModel::create(std::string(FuzzRepository::descriptionKey));
	if (!model || !model->predict(*frames()))
		failure("the warm-up model does not predict");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	repository().setDescription(data, size);
	std::unique_ptr<ML::MachineLearningModel> model;
	try
	{
		model = ML::MachineLearningModel::create(std::string(FuzzRepository::descriptionKey), ML::UnknownPrediction);
	}
	catch (...)
	{
		failure("create threw");
	}
	if (!model || !reasonable(*model))
		return 0;
	static const std::unique_ptr<SharedImageSet> input = frames();
	try
	{
		std::unique_ptr<SharedImageSet> result = model->predict(*input);
		if (result && result->size() != input->size())
			failure("a prediction with another number of frames");
	}
	catch (...)
	{
		failure("predict threw");
	}
	return 0;
}
